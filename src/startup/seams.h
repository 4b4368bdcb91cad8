#pragma once
// Seams to subsystems that are being built on other branches. Each function
// here stands in for the named operation of its owner and is replaced by a call
// to the real one when that subsystem lands; nothing else in the shell knows the
// difference. Start-up jobs of subsystems that do not exist yet log one debug
// line and do nothing else (they never write outside the XDG directories).

#include "app/app.h"

namespace kestrune::seam {

// --- start-up jobs of subsystems not built yet ------------------------------
void linux_tray_start(App& app);

}  // namespace kestrune::seam
