#pragma once
// The OpenCL entry points the compute module calls, as a table so that tests
// can stand in for a call whose failure a real device never produces. The
// module is written for OpenCL 1.2 through the ICD loader.
#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

struct opencl_api {
    decltype(&::clGetPlatformIDs) GetPlatformIDs;
    decltype(&::clGetDeviceIDs) GetDeviceIDs;
    decltype(&::clCreateContext) CreateContext;
    decltype(&::clCreateCommandQueue) CreateCommandQueue;
    decltype(&::clCreateBuffer) CreateBuffer;
    decltype(&::clCreateProgramWithSource) CreateProgramWithSource;
    decltype(&::clBuildProgram) BuildProgram;
    decltype(&::clCreateKernel) CreateKernel;
    decltype(&::clFinish) Finish;
    decltype(&::clEnqueueNDRangeKernel) EnqueueNDRangeKernel;
    decltype(&::clEnqueueWriteBuffer) EnqueueWriteBuffer;
    decltype(&::clReleaseEvent) ReleaseEvent;
    decltype(&::clReleaseKernel) ReleaseKernel;
    decltype(&::clReleaseProgram) ReleaseProgram;
    decltype(&::clReleaseMemObject) ReleaseMemObject;
    decltype(&::clReleaseCommandQueue) ReleaseCommandQueue;
    decltype(&::clReleaseContext) ReleaseContext;
};

// The loader's own entry points.
const opencl_api& opencl_api__system();
