/*
 * Builds a private ODBC configuration folder once per process and points the driver manager's
 * environment variables at it. The folder object sits in a static slot behind a mutex: isolate()
 * fills it, folder() reads it, and its destruction at exit deletes the files. The connection
 * strings come from PgTestEnv and do not depend on the folder.
 */
#include "OdbcTestEnv.h"

#include "PgTestEnv.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

const char* const kDataSource = "tarn_odbc_pg";

// Logging settings of the drivers, switched off in the copy.
bool isLoggingSetting(const std::string& line)
{
    // Without an "=" the whole line is the key. "Debug = 1" gives "Debug " and, once trimmed,
    // "Debug", which matches; case matters.
    std::string key = line.substr(0, line.find('='));
    while (!key.empty() && key.back() == ' ')
        key.pop_back();
    for (const char* k : {"CommLog", "Debug", "Trace"})
        if (key == k)
            return true;
    return false;
}

std::string systemDriverFile()
{
    const char* dir = std::getenv("ODBCSYSINI");
    return std::string(dir && *dir ? dir : "/etc") + "/odbcinst.ini";
}

struct Folder {
    std::filesystem::path path;

    Folder()
    {
#if defined(_WIN32)
        // Wine's ODBC hands paths to the host's drivers: a host path, on the drive
        // that maps the host's root.
        std::string pattern = "/tmp/tarn-odbc.XXXXXX";
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "tarn-odbc.XXXXXX").string();
#endif
        if (!mkdtemp(&pattern[0]))
            throw std::runtime_error("OdbcTestEnv: mkdtemp failed");
        path = pattern;
        // Must come before ODBCSYSINI is set: the copy finds its source through that same variable
        // and would otherwise read the file it is writing.
        writeDrivers();
        writeDataSources();
        setenv("ODBCSYSINI", path.string().c_str(), 1);
        setenv("ODBCINI", (path / "odbc.ini").string().c_str(), 1);
    }
    ~Folder()
    {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

    void writeDrivers() const
    {
        std::ifstream in(systemDriverFile());
        std::ofstream out(path / "odbcinst.ini");
        std::string line;
        while (std::getline(in, line))
            if (!isLoggingSetting(line))
                out << line << '\n';
    }

    void writeDataSources() const
    {
        // Opening creates the file, so ODBCINI names an existing, empty one when no server is
        // configured.
        std::ofstream out(path / "odbc.ini");
        if (!PgTestEnv::configured())
            return;
        out << "[" << kDataSource << "]\n"
            << "Driver=PostgreSQL Unicode\n"
            << "Servername=" << PgTestEnv::host() << "\n"
            << "Port=" << PgTestEnv::port() << "\n"
            << "CommLog=0\nDebug=0\n";
    }
};

std::mutex s_mutex;
std::unique_ptr<Folder>& folderSlot()
{
    // Destroyed at exit, which removes the folder.
    static std::unique_ptr<Folder> s_folder;
    return s_folder;
}

} // namespace

void OdbcTestEnv::isolate()
{
    std::lock_guard<std::mutex> guard(s_mutex);
    if (!folderSlot())
        folderSlot() = std::make_unique<Folder>();
}

std::string OdbcTestEnv::pgServer()
{
    return "Driver={PostgreSQL Unicode};Server=" + PgTestEnv::host() + ";Port=" + std::to_string(PgTestEnv::port());
}

std::string OdbcTestEnv::pgDataSourceName() { return kDataSource; }

std::string OdbcTestEnv::folder()
{
    std::lock_guard<std::mutex> guard(s_mutex);
    return folderSlot() ? folderSlot()->path.string() : std::string();
}
