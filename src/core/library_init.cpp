// What the library does when it is loaded: the global default settings record is built from the
// compiled defaults, then the "ZUBPC_" environment variables are read into the process defaults
// that every later record starts from. The importers register their classes with the host from
// their own layer (importers/importer_registration.cpp).
#include "core/point_cloud_settings.h"

namespace {

struct LibraryInit {
    LibraryInit() {
        ZubPointCloudSettings::GlobalDefault();
        ZubPointCloudSettings::ReloadDefaultsFromEnvironment();
    }
};

const LibraryInit g_libraryInit;

}  // namespace
