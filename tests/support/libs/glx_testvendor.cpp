// A shared library whose file name reads like a vendor GLX library, so that a
// process that loads it looks like one using 3D graphics.
extern "C" int glx_testvendor_marker()
{
    return 42;
}
