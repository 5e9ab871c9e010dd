#ifndef TARNDB_BENCH_SCRATCHFOLDER_H
#define TARNDB_BENCH_SCRATCHFOLDER_H

#include <string>

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the
// object goes. Empty path when it could not be made.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    const std::string& path() const { return m_Path; }

    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

private:
    std::string m_Path;
};

#endif
