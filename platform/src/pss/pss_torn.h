/* SPDX-License-Identifier: Apache-2.0 */
/*
 * pss_torn.h - a meta page torn by a kill in mid-commit (see pss_torn.cpp).
 */
#ifndef PLATFORM_SRC_PSS_TORN_H
#define PLATFORM_SRC_PSS_TORN_H

#include <lmdb.h>
#include <sys/types.h>

namespace pf::pss {

/* 1 when the newest meta of the store open in `env` (file `fd`) is torn
 * (*txnid_at: where its txnid lies in the file), 0 when sound or not
 * checkable, else an LMDB error. */
int torn_meta(MDB_env *env, int fd, off_t *txnid_at) noexcept;

}  // namespace pf::pss

#endif
