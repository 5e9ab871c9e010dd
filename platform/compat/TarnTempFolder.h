#ifndef TARNDBMGR_COMPAT_TARNTEMPFOLDER_H
#define TARNDBMGR_COMPAT_TARNTEMPFOLDER_H

#include <tarndbmgr/TarnExport.h>

#include <string>

namespace TarnCompat {

// Makes a new folder, readable by its user alone where the system has modes, in
// the user's temporary folder ($TMPDIR or /tmp; Windows' GetTempPath), named
// prefix and a unique tail. Its path, or empty when none could be made.
TARN_PLATFORM_API std::string makeTempFolder(const std::string& prefix);

} // namespace TarnCompat

#endif
