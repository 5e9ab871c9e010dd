/*
 * Gives a test its own scratch folder: the constructor makes it or throws, so a live object has a
 * usable path, and the destructor deletes the tree.
 */
#ifndef TARN_TESTS_TEMPDIR_H
#define TARN_TESTS_TEMPDIR_H

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

// A fresh folder under /tmp, removed with everything in it when this goes.
class TempDir {
public:
    explicit TempDir(const char* prefix = "tarn-test")
    {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer.
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + pattern);
        m_Path = pattern;
    }
    ~TempDir()
    {
        // With an error_code, a failed removal is dropped instead of thrown out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }

    const std::string& path() const { return m_Path; }
    std::string file(const std::string& name) const { return m_Path + "/" + name; }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

private:
    std::string m_Path;
};

#endif
