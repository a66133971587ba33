// SPDX-License-Identifier: Apache-2.0
/*
 * link_keys.h - the supervisor link's CURVE keys and small files:
 * <root>/link/curve.key ("public <z85>", "secret <z85>", private to the
 * user, 0600) and curve.pub (the public half, for the other supervisor).
 */
#ifndef PLATFORM_SRC_LINK_LINK_KEYS_H
#define PLATFORM_SRC_LINK_LINK_KEYS_H

#include <sys/types.h>

#include <string>

namespace pf::link {

/* Writes `text` to dir/name through a temporary name, so a reader sees the old or the new whole. */
bool write_whole(const std::string &dir, const std::string &name, const std::string &text, mode_t mode);
/* A small regular file, not followed through a link; with `must_be_private` only the user's own, 0600 or less. */
bool read_file(const std::string &path, std::string *out, bool must_be_private);
/* A Z85 key of 40 characters from the first line starting with `tag` (or the first line, tag null). */
bool key_from(const std::string &text, const char *tag, char key[41]);
/* A new key pair in `dir`: 0 or 1 (said on standard error). */
int keygen(const char *dir);

}  // namespace pf::link

#endif
