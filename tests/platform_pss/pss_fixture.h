/* SPDX-License-Identifier: Apache-2.0 */
// A fresh platform root per test, and short forms of the pss2_ calls.
#ifndef TESTS_PLATFORM_PSS_FIXTURE_H
#define TESTS_PLATFORM_PSS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/pss.h"
#include "platform/pss_testkit.h"

class PssTest : public ::testing::Test {
protected:
    // base_ is a fresh directory; the root is base_/root, left for PSS to create.
    void SetUp() override;
    void TearDown() override;

    // Opens or fails the test; error word must be 0.
    uint32_t open(const std::string &name, uint32_t mode, const pss2_params_t *params = nullptr);
    // The error word of an open that must fail (its handle must be 0).
    uint32_t open_error(const char *name, uint32_t mode, const pss2_params_t *params = nullptr);

    static uint32_t put(uint32_t h, const std::string &key, const std::string &value);
    // The value under key; nullopt when the fetch fails (error in *error).
    static std::optional<std::string> get(uint32_t h, const std::string &key, uint32_t *error = nullptr);
    static uint32_t del(uint32_t h, const std::string &key, uint32_t flags = 0);

    // The file of `name` under the current root.
    static std::string file(const std::string &name);
    // Every path below base_ (relative, sorted): what the disk holds.
    std::vector<std::string> tree() const;

    std::string base_;
    std::string root_;
};

// Descriptors point into their argument, which must outlive them.
pss2_datum_t datum(const std::string &s);
pss2_datum_t datum(const char *s);
pss2_datum_t datum(std::string &&) = delete;

#endif
