#pragma once
// Every engine record in one include.

#include "aria2/model/bt_error.h"
#include "aria2/model/bt_info.h"
#include "aria2/model/bt_session.h"
#include "aria2/model/ed2k.h"
#include "aria2/model/event_gid.h"
#include "aria2/model/file.h"
#include "aria2/model/global_stat.h"
#include "aria2/model/media.h"
#include "aria2/model/peer_add.h"
#include "aria2/model/task.h"
#include "aria2/model/torrent_inspection.h"
#include "aria2/model/tracker.h"
