// The application-wide settings: records, their JSON forms and the store.
#pragma once

#include "lx_core/settings/app_settings.hpp"
#include "lx_core/settings/credentials.hpp"
#include "lx_core/settings/export_options.hpp"
#include "lx_core/settings/labels.hpp"
#include "lx_core/settings/store.hpp"
