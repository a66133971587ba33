// SPDX-License-Identifier: Apache-2.0
// Open modes, handles, destroy, parameters, scripted answers, the file format.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/testkit.h"
#include "pss_fixture.h"

namespace fs = std::filesystem;

namespace {

using Modes = PssTest;

// Neither mode may create anything: both have to answer PSS_ERR_NO_FILE. The first loop runs
// before this test has made any store, the second once a neighbouring store has brought the
// directories into being.
TEST_F(Modes, OpeningAMissingStoreFailsAndCreatesNothing) {
    for (uint32_t mode : {PSS2_MODE_EXISTING, PSS2_MODE_RECEIVED}) {
        EXPECT_EQ(open_error("volatile:/dev/shm/absent", mode), PSS_ERR_NO_FILE) << mode;
        // GoogleTest evaluates the streamed message only on failure, so tree().front() is not
        // called on an empty list when the check passes.
        EXPECT_TRUE(tree().empty()) << "mode " << mode << " made " << tree().front();
    }
    // With the directories there, still no file appears.
    const uint32_t h = open("volatile:/dev/shm/present", PSS2_MODE_CREATE);
    pss2_close(h);
    // The listing is taken after the one successful open and its close, so a difference at the end
    // can only come from the refused opens.
    const auto before = tree();
    for (uint32_t mode : {PSS2_MODE_EXISTING, PSS2_MODE_RECEIVED})
        EXPECT_EQ(open_error("volatile:/dev/shm/absent", mode), PSS_ERR_NO_FILE) << mode;
    EXPECT_EQ(tree(), before);
}

TEST_F(Modes, CreateMakesTheStoreAndReopeningSeesItsRecords) {
    const std::string name = "pss:/running/vdc2/tokens";
    uint32_t h = open(name, PSS2_MODE_CREATE);
    // The scheme turns into the first directory and the name gains a suffix:
    // pss:/running/vdc2/tokens becomes pss/running/vdc2/tokens.mdb below the root.
    EXPECT_TRUE(fs::is_regular_file(root_ + "/pss/running/vdc2/tokens.mdb"));
    EXPECT_EQ(put(h, "k", "v1"), 0u);
    EXPECT_EQ(pss2_close(h), 0u);

    // CREATE stands among the reopening modes because it must open a store that is already there
    // and keep its records. Only a missing store is made new.
    for (uint32_t mode : {PSS2_MODE_EXISTING, PSS2_MODE_CREATE, PSS2_MODE_RECEIVED}) {
        h = open(name, mode);
        EXPECT_EQ(get(h, "k"), "v1") << mode;
        EXPECT_EQ(pss2_close(h), 0u);
    }
}

TEST_F(Modes, TransferModeReplacesAnOldFileWhileItsHandlesKeepTheOldOne) {
    const std::string name = "volatile:/gsync/p_sdb_tokens";
    const uint32_t old = open(name, PSS2_MODE_CREATE);
    ASSERT_EQ(put(old, "k", "old"), 0u);

    // The old handle is still open here on purpose. TRANSFER has to put a new, empty store under
    // the name without waiting for that handle and without emptying the store it uses.
    const uint32_t fresh = open(name, PSS2_MODE_TRANSFER);
    uint32_t error = 0;
    EXPECT_EQ(get(fresh, "k", &error), std::nullopt);
    EXPECT_EQ(error, PSS_ERR_NOT_FOUND);
    EXPECT_EQ(get(old, "k"), "old");
    EXPECT_EQ(put(fresh, "k", "new"), 0u);
    // Both handles were opened under one name, yet the write of "new" must not show through the
    // old one. This is the opposite of two ordinary handles, which share their store.
    EXPECT_EQ(get(old, "k"), "old");
    pss2_close(old);
    pss2_close(fresh);

    // With both handles closed, the name leads to the replacement, so the new record is found and
    // not the old one.
    const uint32_t h = open(name, PSS2_MODE_EXISTING);
    EXPECT_EQ(get(h, "k"), "new");
}

// The active writes a transfer file under its root, the file is copied as
// a plain file to the standby's root, which opens it and fills its store.
TEST_F(Modes, TransferFileTravelsBetweenTwoRootsAsAPlainCopy) {
    const std::string active = base_ + "/active", standby = base_ + "/standby";
    const std::string tokens = "volatile:/dev/shm/qorm_svc_sdb_tokens";
    const std::string transfer = "volatile:/dev/shm/gsync/qorm_svc_sdb_tokens";
    // Each field differs from the default record {8, 32, 30, 0, 0, 2000}, so a parameter that was
    // lost and filled in from the defaults would show in the comparison below.
    const pss2_params_t odd = {9, 40, 25, 3, 7, 100};

    ASSERT_EQ(pf_set_root(active.c_str()), 0);
    const uint32_t store = open(tokens, PSS2_MODE_CREATE, &odd);
    // The explicit lengths are needed: built from the bare literal, the key would end at its first
    // NUL and be just "e" instead of 8 bytes, and the value would lose its last two bytes.
    ASSERT_EQ(put(store, std::string("e\0sdb/a\0", 8), std::string("\x01\x00\x02", 3)), 0u);
    ASSERT_EQ(put(store, "esdb/b", "ctx-b"), 0u);
    pss2_params_t params{};
    ASSERT_EQ(pss2_get_params(store, &params), 0u);
    // A snapshot copies records and leaves the destination's own parameters alone, so the store's
    // parameters have to be handed over when the transfer file is created.
    const uint32_t out = open(transfer, PSS2_MODE_TRANSFER, &params);
    ASSERT_EQ(pss2_snapshot(store, out), 0u);
    ASSERT_EQ(pss2_close(out), 0u);
    // file() answers for the root in use. The sender's path is therefore taken before the root
    // changes and the receiver's after it; taken together they would be one path and the copy
    // would fail.
    const std::string sent = file(transfer);

    ASSERT_EQ(pf_set_root(standby.c_str()), 0);
    const std::string received = file(transfer);
    // Nothing has been opened under the standby root yet, so the directories for the plain copy
    // must be made by hand.
    fs::create_directories(fs::path(received).parent_path());
    fs::copy_file(sent, received);

    const uint32_t in = open(transfer, PSS2_MODE_RECEIVED);
    pss2_params_t got{};
    ASSERT_EQ(pss2_get_params(in, &got), 0u);
    EXPECT_EQ(memcmp(&got, &odd, sizeof odd), 0) << "parameters travel with the file";
    // This is the same name as the active's store, but under the standby root it is another file.
    // The "estale" record is there to show that the snapshot replaces the contents and does not
    // merge into them.
    const uint32_t copy = open(tokens, PSS2_MODE_CREATE);
    ASSERT_EQ(put(copy, "estale", "gone after the copy"), 0u);
    // A handle opened as RECEIVED cannot be written, but it may still serve as the source of a
    // snapshot.
    ASSERT_EQ(pss2_snapshot(in, copy), 0u);
    EXPECT_EQ(pss2_close(in), 0u);
    EXPECT_EQ(get(copy, std::string("e\0sdb/a\0", 8)), std::string("\x01\x00\x02", 3));
    EXPECT_EQ(get(copy, "esdb/b"), "ctx-b");
    EXPECT_EQ(get(copy, "estale"), std::nullopt);
}

TEST_F(Modes, AReceivedFileIsReadOnly) {
    const std::string name = "volatile:/in/x";
    uint32_t h = open(name, PSS2_MODE_CREATE);
    ASSERT_EQ(put(h, "k", "v"), 0u);
    // This is a valid, writable store for use as a snapshot source, so the refusal below can only
    // be due to the read-only destination.
    const uint32_t other = open("volatile:/in/other", PSS2_MODE_CREATE);
    // The writable handle goes first, so that the RECEIVED open decides how this process holds the
    // file. With it still open, the mixed case at the end of the test would apply instead.
    pss2_close(h);

    const uint32_t in = open(name, PSS2_MODE_RECEIVED);
    EXPECT_EQ(put(in, "k", "w"), PSS_ERR_READ_ONLY);
    EXPECT_EQ(del(in, "k", 0), PSS_ERR_READ_ONLY);
    EXPECT_EQ(pss2_snapshot(other, in), PSS_ERR_READ_ONLY);
    EXPECT_EQ(get(in, "k"), "v");
    // This process has it read-only: no writable handle beside that one.
    EXPECT_EQ(open_error(name.c_str(), PSS2_MODE_EXISTING), PSS_ERR_BUSY);
    // The read-only handle has to be closed before the name can be opened for writing again; until
    // then such an open answers PSS_ERR_BUSY.
    pss2_close(in);

    // A read-only handle on a store open writable stays read-only.
    h = open(name, PSS2_MODE_CREATE);
    const uint32_t ro = open(name, PSS2_MODE_RECEIVED);
    EXPECT_EQ(put(ro, "k", "w"), PSS_ERR_READ_ONLY);
    // The refusal belongs to the handle and not to the store: the writable handle beside it goes
    // on working, and the read-only one sees the new value "w" because the two share a store.
    EXPECT_EQ(put(h, "k", "w"), 0u);
    EXPECT_EQ(get(ro, "k"), "w");
}

TEST_F(Modes, AReceivedFileThatIsNoStoreIsRefused) {
    const std::string name = "volatile:/in/x";
    const uint32_t h = open(name, PSS2_MODE_CREATE);
    // 300 values of 100 bytes are 30000 bytes before keys and page overhead, enough to spread the
    // store over several pages.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(put(h, "key" + std::to_string(i), std::string(100, 'v')), 0u);
    pss2_close(h);
    const std::string path = file(name);
    std::string whole;
    {
        std::ifstream in(path, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The cuts below keep 8192 and 5 * 4096 = 20480 bytes. A file longer than 32768 makes sure
    // that both of them really remove something.
    ASSERT_GT(whole.size(), 32768u);

    struct Case {
        const char *what;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"text", std::string(20000, 'x')},
        {"cut after its header", whole.substr(0, 8192)},
        {"cut short", whole.substr(0, 5 * 4096)},
    };
    for (const Case &c : cases) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the open below reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(open_error(name.c_str(), PSS2_MODE_RECEIVED), PSS_ERR_BAD_FILE) << c.what;
    }
}

TEST_F(Modes, UnknownModesAndANonZeroReservedWordAreRefused) {
    // The name is a valid one, so the error has to come from the mode alone.
    for (uint32_t mode : {0u, 2u, 4u, 17u, 19u, 26u, 28u, 0xFFFFFFFFu})
        EXPECT_EQ(open_error("x", mode), PSS_ERR_INVALID) << mode;
    uint32_t error = 0;
    // Here the mode is valid and the reserved word is 1. The owner before it is also 1 but may
    // hold any value a caller likes, as the owner test shows.
    EXPECT_EQ(pss2_open("x", PSS2_MODE_CREATE, 1, 1, nullptr, &error), 0u);
    EXPECT_EQ(error, PSS_ERR_INVALID);
    // Refusal must come before any file is touched, though CREATE with a good name would otherwise
    // have made one.
    EXPECT_TRUE(tree().empty());
}

TEST_F(Modes, DestroyRemovesTheFile) {
    const std::string name = "volatile:/dev/shm/x";
    EXPECT_EQ(pss2_destroy(name.c_str()), PSS_ERR_NO_FILE);
    uint32_t h = open(name, PSS2_MODE_CREATE);
    ASSERT_EQ(put(h, "k", "v"), 0u);

    // Open handles go on with the removed store; the name has none now.
    EXPECT_EQ(pss2_destroy(name.c_str()), 0u);
    EXPECT_FALSE(fs::exists(file(name)));
    EXPECT_EQ(put(h, "k2", "v2"), 0u);
    EXPECT_EQ(get(h, "k"), "v");
    // The removed store is still open through h at this point. An open by name must not be led to
    // it, even in the process that holds it.
    EXPECT_EQ(open_error(name.c_str(), PSS2_MODE_EXISTING), PSS_ERR_NO_FILE);
    EXPECT_EQ(pss2_close(h), 0u);
    EXPECT_EQ(pss2_destroy(name.c_str()), PSS_ERR_NO_FILE);

    // The last handle on the removed store is closed by now, and CREATE has to make a new file,
    // with none of the records written before or after the destroy.
    h = open(name, PSS2_MODE_CREATE);
    EXPECT_EQ(get(h, "k"), std::nullopt) << "a new store starts empty";
}

TEST_F(Modes, HandlesOfOneStoreShareIt) {
    // "/d/x" and "d/x" name one file: the two handles meet in one store.
    const uint32_t a = open("/d/x", PSS2_MODE_CREATE);
    const uint32_t b = open("d/x", PSS2_MODE_EXISTING);
    EXPECT_NE(a, b);
    EXPECT_EQ(pf_pss_open_handles(), 2u);
    ASSERT_EQ(put(a, "k", "v"), 0u);
    EXPECT_EQ(get(b, "k"), "v");
    EXPECT_EQ(pss2_close(a), 0u);
    // Closing one handle must not close the store under the other: a write and a read through b
    // still work after a is gone.
    EXPECT_EQ(put(b, "k", "w"), 0u);
    EXPECT_EQ(get(b, "k"), "w");
    EXPECT_EQ(pf_pss_open_handles(), 1u);
}

TEST_F(Modes, StaleHandlesAreRefusedByEveryCall) {
    const uint32_t closed = open("x", PSS2_MODE_CREATE);
    ASSERT_EQ(pss2_close(closed), 0u);
    const uint32_t reused = open("y", PSS2_MODE_CREATE);  // takes the closed handle's slot
    // The slot is the same but the handle must not be. If the number came back, a caller still
    // holding the closed handle would reach the wrong store.
    ASSERT_NE(reused, closed);
    ASSERT_EQ(put(reused, "k", "v"), 0u);

    const pss2_datum_t k = datum("k");
    // The values lie close to real handles as well as far from them: closed ^ 0xFFFF0000u, for
    // one, keeps the low 16 bits and flips the upper 16, so matching a part of a handle must not
    // be enough.
    for (uint32_t h : {0u, closed, closed + 1, closed ^ 0xFFFF0000u, 0xFFFFFFFFu, 0x10000u}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(pss2_store(h, &k, &k), PSS_ERR_BAD_HANDLE);
        uint32_t error = 0;
        EXPECT_EQ(pss2_fetch(h, &k, &error), nullptr);
        EXPECT_EQ(error, PSS_ERR_BAD_HANDLE);
        EXPECT_EQ(pss2_delete(h, &k, 0), PSS_ERR_BAD_HANDLE);
        EXPECT_EQ(pss2_snapshot(h, reused), PSS_ERR_BAD_HANDLE);
        // The stale handle is tried in either position of the snapshot, each time with a good
        // handle in the other, so both arguments have to be checked.
        EXPECT_EQ(pss2_snapshot(reused, h), PSS_ERR_BAD_HANDLE);
        pss2_params_t p;
        // The record is filled with a non-zero pattern first, so the zero found below must have
        // been written by the failing call.
        memset(&p, 0xAB, sizeof p);
        EXPECT_EQ(pss2_get_params(h, &p), PSS_ERR_BAD_HANDLE);
        EXPECT_EQ(p.record_hint, 0u) << "zeroed on failure";
        // Closing comes last because it could do the most harm: a stale close that went by the
        // slot alone would take the handle "reused" with it, which the check after the loop would
        // reveal.
        EXPECT_EQ(pss2_close(h), PSS_ERR_BAD_HANDLE);
    }
    EXPECT_EQ(get(reused, "k"), "v") << "the slot's new handle was left alone";
}

TEST_F(Modes, AStoreHeldByAnotherProcessIsBusy) {
    const std::string name = "volatile:/held";
    // Two pipes keep the processes in step: the child reports on "ready" once it has tried the
    // open, then waits on "release" until the parent has made its own attempts.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    // Another process is needed because opens within one process share the store. This test opens
    // no store before the fork, so the child does not inherit one from it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child uses no test macros and leaves through _exit, so it neither carries on with the
    // parent's test nor runs the exit handlers it inherited.
    if (child == 0) {
        close(release[1]);  // else its own copy keeps the pipe from ending
        uint32_t error = 0;
        const uint32_t h = pss2_open(name.c_str(), PSS2_MODE_CREATE, 0, 0, nullptr, &error);
        const char c = h != 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], (void *)&c, 1);
        _exit(0);
    }
    char c = 0;
    // This read blocks until the child has written its answer, so the opens below cannot run
    // before the store is held.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    for (uint32_t mode : {PSS2_MODE_EXISTING, PSS2_MODE_CREATE, PSS2_MODE_RECEIVED})
        EXPECT_EQ(open_error(name.c_str(), mode), PSS_ERR_BUSY) << mode;
    // The child closed its own copy of this end, so this was the last writer. Its read now meets
    // the end of the pipe and returns.
    close(release[1]);
    int status = 0;
    // The child exits without closing its handle, so its hold on the store ends with the process.
    // Waiting for it keeps the reopen below from coming too early.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const uint32_t h = open(name, PSS2_MODE_EXISTING);
    EXPECT_NE(h, 0u);
    // release[1] is missing from the list because it was closed above to let the child go.
    for (int fd : {ready[0], ready[1], release[0]}) close(fd);
}

TEST_F(Modes, OwnerWordIsKeptWithTheHandle) {
    uint32_t error = 0;
    const uint32_t h = pss2_open("x", PSS2_MODE_CREATE, 0xCAFE0001u, 0, nullptr, &error);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(pf_pss_owner(h), 0xCAFE0001u);
    pss2_close(h);
    // Once closed, the handle answers with owner 0 and no longer with the word it was opened with.
    EXPECT_EQ(pf_pss_owner(h), 0u);
}

// ---- parameters ----

TEST_F(Modes, ParameterRecordIsTwentyBytesInItsOrder) {
    // The fields take 4 + 4 + 2 + 2 + 4 + 4 = 20 bytes, so there is no padding. The memcmp
    // comparisons of whole records in these tests rely on that, since padding bytes could differ
    // between equal records.
    EXPECT_EQ(sizeof(pss2_params_t), 20u);
    EXPECT_EQ(offsetof(pss2_params_t, key_size_hint), 0u);
    EXPECT_EQ(offsetof(pss2_params_t, value_size_hint), 4u);
    EXPECT_EQ(offsetof(pss2_params_t, grow_percent), 8u);
    EXPECT_EQ(offsetof(pss2_params_t, flags), 10u);
    EXPECT_EQ(offsetof(pss2_params_t, reserved), 12u);
    EXPECT_EQ(offsetof(pss2_params_t, record_hint), 16u);
}

TEST_F(Modes, StoresKeepTheParametersTheyWereCreatedWith) {
    const pss2_params_t defaults = PSS2_PARAMS_DEFAULT;
    // The defaults are written out as numbers here so that a change to the macro is noticed. The
    // same record is offered again at each reopen below.
    const pss2_params_t library = {8, 32, 30, 0, 0, 2000};
    EXPECT_EQ(memcmp(&defaults, &library, sizeof library), 0);
    // Large and odd values fill the fields, 0xFFFF being the most the two-byte grow_percent can
    // hold. They must come back unchanged, with no clamping or rounding.
    const pss2_params_t odd = {0xFFFFFFFFu, 1, 0xFFFF, 0x8001, 0xA5A5A5A5u, 0xFFFFFFFFu};
    const pss2_params_t zero = {};

    struct Case {
        const char *name;
        uint32_t mode;
        const pss2_params_t *given;
        const pss2_params_t *expected;
    };
    // A null record means the defaults, while a record of zeros is a choice of its own and must be
    // kept as zeros.
    const Case cases[] = {
        {"created-null", PSS2_MODE_CREATE, nullptr, &defaults},
        {"created-odd", PSS2_MODE_CREATE, &odd, &odd},
        {"created-zero", PSS2_MODE_CREATE, &zero, &zero},
        {"transfer-null", PSS2_MODE_TRANSFER, nullptr, &defaults},
        {"transfer-odd", PSS2_MODE_TRANSFER, &odd, &odd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t h = open(c.name, c.mode, c.given);
        ASSERT_EQ(put(h, "k", "v"), 0u) << "usable whatever its hints";
        pss2_params_t got;
        memset(&got, 0xEE, sizeof got);
        ASSERT_EQ(pss2_get_params(h, &got), 0u);
        EXPECT_EQ(memcmp(&got, c.expected, sizeof got), 0);
        pss2_close(h);

        // Reopened, with or without another record: the file's own stay.
        for (uint32_t mode : {PSS2_MODE_EXISTING, PSS2_MODE_CREATE, PSS2_MODE_RECEIVED}) {
            // The offered record equals the defaults, so for the null cases it could not be told
            // apart. The odd and zero cases are the ones that show the file's parameters winning
            // over the caller's.
            h = open(c.name, mode, &library);
            memset(&got, 0xEE, sizeof got);
            ASSERT_EQ(pss2_get_params(h, &got), 0u);
            EXPECT_EQ(memcmp(&got, c.expected, sizeof got), 0) << "mode " << mode;
            pss2_close(h);
        }
    }
    const uint32_t h = open("x", PSS2_MODE_CREATE);
    EXPECT_EQ(pss2_get_params(h, nullptr), PSS_ERR_INVALID);
}

// ---- scripted answers ----

TEST_F(Modes, ScriptedAnswersReplaceTheCallsWork) {
    constexpr uint32_t kAnswer = 0x413C0042u;
    const uint32_t h = open("volatile:/s/a", PSS2_MODE_CREATE);
    // This store stays empty, so a snapshot from it that was really carried out would remove "k"
    // from the other store and be caught.
    const uint32_t other = open("volatile:/s/b", PSS2_MODE_CREATE);
    ASSERT_EQ(put(h, "k", "v"), 0u);
    const pss2_datum_t k = datum("k"), v2 = datum("v2");

    struct Case {
        const char *call;
        std::function<uint32_t()> run;     // the scripted call: what it answered
        std::function<void()> unchanged;  // its work was not done
    };
    // The cases share h and its record "k". That works only because a scripted call does nothing,
    // not even the close at the end, after which h is still read.
    const Case cases[] = {
        {"pss2_open",
         [&] {
             uint32_t error = 0;
             EXPECT_EQ(pss2_open("volatile:/s/new", PSS2_MODE_CREATE, 0, 0, nullptr, &error), 0u);
             return error;
         },
         [&] { EXPECT_FALSE(fs::exists(file("volatile:/s/new"))); }},
        {"pss2_store", [&] { return pss2_store(h, &k, &v2); }, [&] { EXPECT_EQ(get(h, "k"), "v"); }},
        {"pss2_fetch",
         [&] {
             uint32_t error = 0;
             EXPECT_EQ(pss2_fetch(h, &k, &error), nullptr);
             return error;
         },
         [] {}},
        {"pss2_delete", [&] { return pss2_delete(h, &k, 0); }, [&] { EXPECT_EQ(get(h, "k"), "v"); }},
        {"pss2_destroy", [&] { return pss2_destroy("volatile:/s/a"); },
         [&] { EXPECT_TRUE(fs::exists(file("volatile:/s/a"))); }},
        {"pss2_snapshot", [&] { return pss2_snapshot(other, h); }, [&] { EXPECT_EQ(get(h, "k"), "v"); }},
        {"pss2_get_params",
         [&] {
             pss2_params_t p;
             memset(&p, 0xAB, sizeof p);
             const uint32_t rc = pss2_get_params(h, &p);
             EXPECT_EQ(p.record_hint, 0u) << "outputs left zeroed";
             return rc;
         },
         [] {}},
        {"pss2_close", [&] { return pss2_close(h); }, [&] { EXPECT_EQ(get(h, "k"), "v"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // Counting starts afresh for each case, so the count of 1 below belongs to this case's
        // call alone.
        pf_calls_reset();
        pf_script(c.call, 1, 1, kAnswer);
        EXPECT_EQ(c.run(), kAnswer);
        // A scripted call still counts as a call. The count is read before unchanged(), which
        // makes calls of its own.
        EXPECT_EQ(pf_calls(c.call), 1u);
        c.unchanged();
    }
    // The scripted open added no handle and the scripted close took none away, so the two opened
    // at the top remain.
    EXPECT_EQ(pf_pss_open_handles(), 2u);
}

// ---- the file format ----

TEST_F(Modes, LmdbsOwnDumpReadsAStore) {
    const char *dump = nullptr;
    for (const char *dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        // The string is static because dump points into its buffer after the loop has ended. The
        // break leaves it untouched from then on.
        static std::string path;
        path = std::string(dir) + "/mdb_dump";
        if (access(path.c_str(), X_OK) == 0) {
            dump = path.c_str();
            break;
        }
    }
    if (dump == nullptr) GTEST_SKIP() << "mdb_dump not installed (Debian package lmdb-utils)";

    const std::string name = "volatile:/dev/shm/dumped";
    const uint32_t h = open(name, PSS2_MODE_CREATE);
    ASSERT_EQ(put(h, "key-one", "value-one"), 0u);
    ASSERT_EQ(put(h, std::string("k\0two", 5), std::string("\xff\x00", 2)), 0u);
    // Closed before the tool runs, so that this process no longer holds the store while another
    // program reads it.
    pss2_close(h);

    const std::string path = file(name);
    // With -n the path names the database file itself and not a directory, and -p prints printable
    // bytes as they are and others as hex escapes. Standard error is joined in so that the tool's
    // complaints show up in the failure message.
    const std::string cmd = std::string(dump) + " -n -p '" + path + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    // The dump puts one space before each key and value. The "r" is not the tool's but part of the
    // key as stored: the caller's "key-one" is kept as "rkey-one".
    EXPECT_NE(out.find("\n rkey-one\n value-one\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n rk\\00two\n \\ff\\00\n"), std::string::npos) << out;

    // For a database opened as a single file, LMDB names the lock file after it with "-lock"
    // added, so the tool's run may have left one beside the store.
    EXPECT_EQ(pss2_destroy(name.c_str()), 0u);
    EXPECT_FALSE(fs::exists(path + "-lock")) << "destroy also removes the tool's lock file";
}

}  // namespace
