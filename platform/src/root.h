/*
 * root.h - the directory below which the stand-in keeps its files.
 *
 * PLATFORM_ROOT, read at the first call that needs it, else
 * /tmp/qorm_platform_root; tests set another with pf_set_root
 * (pss_testkit.h). Never ends in '/' unless it is "/".
 */
#ifndef PLATFORM_SRC_ROOT_H
#define PLATFORM_SRC_ROOT_H

namespace pf {

/* The root in use: never null, valid until the root is changed. */
const char *platform_root() noexcept;

/* Back to PLATFORM_ROOT or the default (pf_reset's part). */
void reset_root() noexcept;

}  // namespace pf

#endif
