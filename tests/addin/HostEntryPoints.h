// The entry points a host program calls, found by the plain names the macro
// code declares them under; a library that lacks one cannot stand in for
// the add-in, and the host gives up.
#pragma once

#include <dlfcn.h>

struct HostEntryPoints
{
    using IntFn = int (*)();
    IntFn open = nullptr;
    IntFn close = nullptr;
    IntFn capture = nullptr;
    IntFn videoBack = nullptr;
    IntFn notify = nullptr;
    int (*version)(char *) = nullptr;
    int (*launch)(short) = nullptr;
    int (*writeLog)(int, const char *) = nullptr;

    bool load(void *library)
    {
        open = reinterpret_cast<IntFn>(dlsym(library, "excelAddInOpen"));
        close = reinterpret_cast<IntFn>(dlsym(library, "excelAddInClose"));
        capture = reinterpret_cast<IntFn>(dlsym(library, "captureDocCam"));
        videoBack = reinterpret_cast<IntFn>(dlsym(library, "changeVideoPathBack"));
        notify = reinterpret_cast<IntFn>(dlsym(library, "notifyExcelIsActive"));
        version = reinterpret_cast<int (*)(char *)>(dlsym(library, "getVersionNumber"));
        launch = reinterpret_cast<int (*)(short)>(dlsym(library, "launchApplication"));
        writeLog = reinterpret_cast<int (*)(int, const char *)>(dlsym(library, "writeLog"));
        return open && close && capture && videoBack && notify && version && launch && writeLog;
    }
};
