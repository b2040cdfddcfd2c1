#pragma once
// The application may include any floor below it: no complaint here.
#include "client/settings/settings_dlg.h"
#include "client/net/network_client.h"
