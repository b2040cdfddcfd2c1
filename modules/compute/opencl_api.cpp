/*
 * Gives the compute module the loader's own OpenCL functions as one shared entry-point table.
 */
#include "modules/compute/opencl_api.h"

const opencl_api& opencl_api__system()
{
    // Built once on the first call, which the language makes thread-safe, then returned by
    // reference to every caller.
    static const opencl_api api{
        &::clGetPlatformIDs,       &::clGetDeviceIDs,       &::clCreateContext,
        &::clCreateCommandQueue,   &::clCreateBuffer,       &::clCreateProgramWithSource,
        &::clBuildProgram,         &::clCreateKernel,       &::clFinish,
        &::clEnqueueNDRangeKernel, &::clEnqueueWriteBuffer, &::clReleaseEvent,
        &::clReleaseKernel,        &::clReleaseProgram,     &::clReleaseMemObject,
        &::clReleaseCommandQueue,  &::clReleaseContext,
    };
    return api;
}
