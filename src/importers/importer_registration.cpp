#include "importers/importer_registration.h"

#include <memory>

#include "cloud/importer_hooks.h"
#include "importers/ascii_importer.h"
#include "importers/interleaved_raw_importer.h"
#include "importers/las_importer.h"
#include "importers/qvkr_importer.h"
#include "importers/tif_importer.h"

namespace zubpc {

namespace {

// The dictionary hands objects back as void*; they must be importer pointers, so each factory's
// result is converted to the base before it loses its type.
template <ZubPCImporter* (*Factory)()>
void* AsDictionaryObject() {
    return static_cast<ZubPCImporter*>(Factory());
}

template <ZubPCImporter* (*Factory)()>
std::unique_ptr<JexDictionaryEntry> Bind(const char* className) {
    return std::make_unique<JexDictionaryEntry>(className, &AsDictionaryObject<Factory>);
}

std::unique_ptr<JexDictionaryEntry> RegisterASCII() {
    return Bind<fctCreateZubPCASCIIImporter>("ZubPCASCIIImporter");
}
std::unique_ptr<JexDictionaryEntry> RegisterInterleavedRaw() {
    return Bind<fctCreateZubPCInterleavedRawImporter>("ZubPCInterleavedRawImporter");
}
std::unique_ptr<JexDictionaryEntry> RegisterLAS() { return Bind<fctCreateZubPCLASImporter>("ZubPCLASImporter"); }
std::unique_ptr<JexDictionaryEntry> RegisterQVKR() { return Bind<fctCreateZubPCQVKRImporter>("ZubPCQVKRImporter"); }
std::unique_ptr<JexDictionaryEntry> RegisterTIF() { return Bind<fctCreateZubPCTIFImporter>("ZubPCTIFImporter"); }

// In this order: "ZubPCASCIIImporter", "ZubPCInterleavedRawImporter", "ZubPCLASImporter",
// "ZubPCQVKRImporter", "ZubPCTIFImporter". Each importer joins the table when it is built.
const JexRegistrationFunction kRegistrations[] = {
    &RegisterASCII,
    &RegisterInterleavedRaw,
    &RegisterLAS,
    &RegisterQVKR,
    &RegisterTIF,
};

}  // namespace

const JexRegistrationFunction* GetImporterRegistrations(size_t& count) {
    count = sizeof(kRegistrations) / sizeof(kRegistrations[0]);
    return kRegistrations;
}

namespace {

JexModule MakeModule() {
    size_t count = 0;
    const JexRegistrationFunction* table = GetImporterRegistrations(count);
    return JexModule(table, count);
}

// The library's module object: built when the library is loaded, it fills the host's late-binding
// dictionary with the importer classes. Registration reads no settings, so its order against the
// settings' own initialisation does not matter.
const JexModule g_module = MakeModule();

ZubPCImporter* CreateFromFile(const JexUnicodeString& path, const JexUnicodeString& className) {
    return ZubPCImporter::CreateImporterFromFile(path, className);
}
ZubPCImporter* CreateFromDirectory(ZubPCIStorage* storage, const JexUnicodeString& className) {
    return ZubPCImporter::CreateImporterFromDirectory(storage, className);
}
HRESULT RunImport(ZubPCImporter& importer, ZubPointCloudImpl* cloud, ZubPCInputBuffer* buffer,
                  ZubPCImportObserver* observer) {
    return importer.Import(cloud, buffer, observer, nullptr);
}

// The point-cloud layer creates and runs importers through these.
const bool g_hooksInstalled = [] {
    ZubPCImporterHooks hooks;
    hooks.createFromFile = &CreateFromFile;
    hooks.createFromDirectory = &CreateFromDirectory;
    hooks.run = &RunImport;
    ZubPCSetImporterHooks(hooks);
    return true;
}();

}  // namespace

}  // namespace zubpc
