#pragma once
// The importers sit above the point-cloud layer: the cloud creates and runs them through these entry
// points, which the importer layer installs when the library is loaded.
#include "host/hresult.h"

class JexUnicodeString;
class ZubPCIStorage;
class ZubPCImporter;
class ZubPCImportObserver;
class ZubPCInputBuffer;
class ZubPointCloudImpl;

struct ZubPCImporterHooks {
    // Owned by the caller; null when no importer matches.
    ZubPCImporter* (*createFromFile)(const JexUnicodeString& path, const JexUnicodeString& className) = nullptr;
    // Takes the storage when it answers an importer.
    ZubPCImporter* (*createFromDirectory)(ZubPCIStorage* storage, const JexUnicodeString& className) = nullptr;
    // The import driver over every stream of the importer.
    HRESULT (*run)(ZubPCImporter& importer, ZubPointCloudImpl* cloud, ZubPCInputBuffer* buffer,
                   ZubPCImportObserver* observer) = nullptr;
};

void ZubPCSetImporterHooks(const ZubPCImporterHooks& hooks);
const ZubPCImporterHooks& ZubPCGetImporterHooks();
