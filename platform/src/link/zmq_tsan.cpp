// SPDX-License-Identifier: Apache-2.0
// Under ThreadSanitizer: libzmq (and libsodium, which decrypts CURVE
// frames for it) are not instrumented, and libzmq hands each message from
// its I/O thread to ours through its own lock-free pipes, which the
// sanitizer cannot see; what it reports about those buffers is not ours.
#if defined(__SANITIZE_THREAD__)
#define QORM_LINK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QORM_LINK_TSAN 1
#endif
#endif

#ifdef QORM_LINK_TSAN
extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:libzmq.so\n"
           "called_from_lib:libsodium.so\n"
           "race:libzmq.so\n"
           "race:libsodium.so\n";
}
#endif
