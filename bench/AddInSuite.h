// The add-in as the spreadsheet loads it (dlopen, plain names) and a
// stand-in suite for it in a temporary folder, for the benchmarks that need
// both. Plain C and C++ only: bench_session measures the memory the add-in
// adds to a process that has nothing of Qt loaded.
//
// The including target defines TIVRA_LIBRARY (the add-in's path) and
// STANDIN_ROOT_SCRIPT (build/<preset>/make-standin-root.sh).
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace addin_suite {

inline bool removeTree(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return true;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = ::opendir(path.c_str())) {
            while (dirent *e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                removeTree(path + "/" + e->d_name);
            }
            ::closedir(d);
        }
        return ::rmdir(path.c_str()) == 0;
    }
    return ::unlink(path.c_str()) == 0;
}

// The servers the add-in launched stay up after it closes, as the suite's
// do; they go with the stand-in root, but are told to end at once here, by
// the process ids they recorded.
inline void stopServers(const std::string &root)
{
    const std::string run = root + "/standin/run";
    DIR *d = ::opendir(run.c_str());
    if (!d)
        return;
    while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pid") != 0)
            continue;
        std::ifstream f(run + "/" + name);
        long pid = 0;
        if (f >> pid && pid > 0)
            ::kill(pid_t(pid), SIGTERM);
    }
    ::closedir(d);
}

inline bool writeFile(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text;
    return bool(f);
}

inline long lineCount(const std::string &path)
{
    std::ifstream f(path);
    std::string line;
    long n = 0;
    while (std::getline(f, line))
        ++n;
    return n;
}

// A stand-in suite under a new folder /tmp/<name>.XXXXXX, with the
// environment (stand-in root, home, temporary folder) pointed into it.
struct Suite
{
    std::string dir;
    std::string root;

    Suite() = default;
    Suite(const Suite &) = delete;
    Suite &operator=(const Suite &) = delete;
    ~Suite() { remove(); }

    std::string stateDir() const { return root + "/standin"; }
    std::string controlDir() const { return stateDir() + "/control"; }

    // False when it could not be laid out; whatever was made is gone again.
    bool layOut(const std::string &name)
    {
        std::string tmpl = "/tmp/" + name + ".XXXXXX";
        if (!::mkdtemp(&tmpl[0]))
            return false;
        dir = tmpl;
        root = dir + "/root";
        const std::string layout = std::string("'") + STANDIN_ROOT_SCRIPT + "' '" + root + "'";
        if (std::system(layout.c_str()) != 0) {
            removeTree(dir);
            return false;
        }
        ::mkdir((dir + "/home").c_str(), 0700);
        ::mkdir((dir + "/home/Documents").c_str(), 0700);
        ::mkdir((dir + "/tmp").c_str(), 0700);
        ::setenv("KELNO_STANDIN_ROOT", root.c_str(), 1);
        ::setenv("HOME", (dir + "/home").c_str(), 1);
        ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir + "/home/.config").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir + "/tmp").c_str(), 1);
        ::unsetenv("KELNO_STANDIN_LOG_ECHO");
        ::unsetenv("KELNO_STANDIN_LOG_LEVEL");
        return true;
    }

    bool setControl(const std::string &name, const std::string &value) const
    {
        return writeFile(controlDir() + "/" + name, value);
    }

    // Stops the servers and removes the folder; the destructor does it too.
    void remove()
    {
        if (dir.empty())
            return;
        stopServers(root);
        ::usleep(200000);
        removeTree(dir);
        dir.clear();
    }
};

using IntFn = int (*)();

struct AddIn
{
    void *handle = nullptr;
    IntFn open = nullptr;
    IntFn close = nullptr;
    IntFn capture = nullptr;

    // Null when loaded, else why not.
    const char *load()
    {
        handle = ::dlopen(TIVRA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return ::dlerror();
        open = reinterpret_cast<IntFn>(::dlsym(handle, "excelAddInOpen"));
        close = reinterpret_cast<IntFn>(::dlsym(handle, "excelAddInClose"));
        capture = reinterpret_cast<IntFn>(::dlsym(handle, "captureDocCam"));
        if (!open || !close || !capture)
            return "entry points missing";
        return nullptr;
    }
};

// The add-in loaded and opened for as long as it is in scope.
struct OpenAddIn : AddIn
{
    bool opened = false;

    OpenAddIn() = default;
    OpenAddIn(const OpenAddIn &) = delete;
    OpenAddIn &operator=(const OpenAddIn &) = delete;
    ~OpenAddIn()
    {
        if (opened)
            close();
    }

    // Null when open, else why not.
    const char *loadAndOpen()
    {
        if (const char *why = load())
            return why;
        if (open() != 0)
            return "excelAddInOpen failed";
        opened = true;
        return nullptr;
    }
};

} // namespace addin_suite
