#pragma once

// The client's own pictures and tray icons, carried inside the program (drawn by
// scripts/make-images). Each count is the encoded file's length plus one trailing
// zero byte; decoders ignore the extra byte and the tray-icon writer compares and
// writes all of it. Safe to call from any thread.

const unsigned char* resource__splash_picture();   // PNG, RGBA, 754 x 146; magenta = no particle
unsigned resource__splash_picture__size();
const unsigned char* resource__about_picture();    // PNG, RGBA, 435 x 245
unsigned resource__about_picture__size();
const unsigned char* resource__tray_icon_main();   // .ico, one 32 x 32 image, 24 bits per pixel
unsigned resource__tray_icon_main__size();
const unsigned char* resource__tray_icon_blocked();
unsigned resource__tray_icon_blocked__size();
