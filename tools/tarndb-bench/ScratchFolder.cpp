/*
 * Makes a temporary folder on construction and removes it with its contents on destruction,
 * passing over removal errors instead of throwing.
 */
#include "ScratchFolder.h"

#include <TarnTempFolder.h>

#include <filesystem>
#include <system_error>

ScratchFolder::ScratchFolder() : m_Path(TarnCompat::makeTempFolder("tarndb-bench")) {}

ScratchFolder::~ScratchFolder()
{
    if (m_Path.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
}
