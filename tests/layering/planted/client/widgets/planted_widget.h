#pragma once
// A widget that reaches up into the application: the layering check must refuse it.
#include "client/app/main_window.h"
#include "client/widgets/prompt.h"
