#pragma once
// The importer classes that the host may create by name: the table of registration functions
// over which the library's module object (defined beside the table) is built at load time.
#include <cstddef>

#include "host/component.h"

namespace zubpc {

// Each function binds one class name to its exported factory in the late-binding dictionary.
const JexRegistrationFunction* GetImporterRegistrations(size_t& count);

}  // namespace zubpc
