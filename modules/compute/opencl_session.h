#pragma once
// One OpenCL device kept busy: the worker record that names the device, and
// the keep-busy session that opens a context on it and launches a kernel that
// does nothing, with a small buffer write, once per cycle until stopped.
#include "modules/compute/compute_services.h"

#include <cstdint>

class CWaitableObject;
struct CThreadBlock_Extras;

enum opencl_session_result : int {
    // The platform index or the device index no longer exists.
    opencl_session__device_gone = -1,
    // The stop event ended the session.
    opencl_session__stopped = 0,
    // The loader found no OpenCL platform.
    opencl_session__no_platform = 1,
    // A set-up call failed; device_worker::setup_failure names it.
    opencl_session__setup_failed = 2,
};

// The program built for every device, with the kernel "DoNothing".
extern const char opencl_session__kernel_source[];

struct device_worker {
    // Set when an attempt fails, cleared when a keep-busy cycle completes.
    uint8_t error_flag = 0;
    // Positions in the platform list and that platform's device list; both
    // lists are fetched afresh by every session.
    uint32_t platform_index = 0;
    uint32_t device_index = 0;
    // Borrowed; null means the real services with a silent log.
    const compute_services* services = nullptr;
    // The OpenCL call whose failure ended the last set-up.
    const wchar_t* setup_failure = L"";

    // Runs until stop is set once set-up has succeeded; every OpenCL object
    // it made is released before it returns. Returns an opencl_session_result.
    int run_opencl_session(CWaitableObject& stop);
    // The worker thread body: sessions one after another until stopped.
    void worker_loop(CThreadBlock_Extras& stop);

    const compute_services& svc() const;
};
