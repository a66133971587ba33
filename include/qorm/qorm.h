/*
 * qorm.h - everything a service needs of the client library.
 */
#ifndef QORM_H
#define QORM_H

#include "qorm/qorm_version.h"
#include "qorm/qorm_types.h"
#include "qorm/qorm_lib.h"
#include "qorm/qorm_log.h"
#include "qorm/qorm_mtrack.h"
#include "qorm/qorm_sharedb.h"
#include "qorm/qorm_msg_db.h"
#include "qorm/qorm_sdb_name.h"
#include "qorm/qorm_sdb_info.h"
#include "qorm/qorm_dump.h"
#include "qorm/qorm_plugin.h"
#include "qorm/qorm_tokens.h"
#include "qorm/qorm_sdb_open.h"
#include "qorm/qorm_formats.h"
#include "qorm/qorm_msg.h"
#include "qorm/qorm_vdc.h"
#include "qorm/qorm_gsync.h"
#include "qorm/qorm_subscriber.h"
#include "qorm/qorm_publisher.h"

#endif
