#pragma once
// The rows of the settings dialog's four pages: graph, list, log and misc.
// Each function adds its page's rows (one descriptor per row) and leaves
// `finish` to the caller. Every setting is edited in the configuration the
// page is given; colour rows keep their colour caches through it.
#include "client/settings/settings_page.h"

class QUM__client_config;

void settings_pages__graph(nana_settings_page& page, QUM__client_config& config);
void settings_pages__list(nana_settings_page& page, QUM__client_config& config);
void settings_pages__log(nana_settings_page& page, QUM__client_config& config);
void settings_pages__misc(nana_settings_page& page, QUM__client_config& config);
