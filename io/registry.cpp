/*
 * Keeps one process-wide, mutex-guarded list of format entries and answers lookups by kind and by
 * extension in list order, so the first match wins. The public functions that read or change the
 * list call EnsureFormatsRegistered before taking the lock; the registry_detail pair lock without
 * that call, so the format table can fill the list while it is being set up. The list owns its
 * entries: Find results point into it until UnregisterFormat removes that entry, while
 * RegisteredFormats hands out copies.
 */
#include "io/registry.h"

#include <mutex>

#include "io/format_table.h"
#include "platform/platform.h"

namespace velmora {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<TIEFileFormatInfo>> entries;
};

// A function-local static, built on first use; C++ makes that first construction thread-safe.
Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

}  // namespace

namespace registry_detail {

bool HasEntry(TIEFileKind kind) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    for (const auto& e : r.entries)
        if (e->FileKind == kind) return true;
    return false;
}

void Append(std::unique_ptr<TIEFileFormatInfo> info) {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.entries.push_back(std::move(info));
}

}  // namespace registry_detail

// Empty items are dropped: for "A;;B" the first pass takes "A" (end 1), the second finds end equal
// to start 2 and skips it, the third gets npos, uses the size 4 and takes "B", and start 5 ends
// the loop. An empty list gives no items.
std::vector<std::string> SplitExtensionList(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) out.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool HDPhotoAvailable() { return FindFormatRow(fkHDP) != nullptr; }

// A null entry is ignored; setup runs first, so whatever it registers comes ahead of this entry.
void RegisterFormat(std::unique_ptr<TIEFileFormatInfo> info) {
    if (!info) return;
    EnsureFormatsRegistered();
    registry_detail::Append(std::move(info));
}

// Erases only the first match, so later entries of the same kind stay; an unknown kind changes
// nothing.
void UnregisterFormat(TIEFileKind kind) {
    EnsureFormatsRegistered();
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
        if ((*it)->FileKind == kind) {
            r.entries.erase(it);
            return;
        }
    }
}

const TIEFileFormatInfo* FindFormatByKind(TIEFileKind kind) {
    EnsureFormatsRegistered();
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    for (const auto& e : r.entries)
        if (e->FileKind == kind) return e.get();
    return nullptr;
}

// ".TIF" becomes "tif" and is compared with each stored item lowercased; a bare "." or an empty
// string returns null before setup or locking.
const TIEFileFormatInfo* FindFormatByExtension(const std::string& extension) {
    std::string ext = platform::LowerCase(extension);
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    if (ext.empty()) return nullptr;
    EnsureFormatsRegistered();
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    for (const auto& e : r.entries)
        for (const std::string& item : SplitExtensionList(e->Extensions))
            if (platform::LowerCase(item) == ext) return e.get();
    return nullptr;
}

int ExtensionCount(TIEFileKind kind) {
    const TIEFileFormatInfo* e = FindFormatByKind(kind);
    return e ? int(SplitExtensionList(e->Extensions).size()) : 0;
}

// A negative or too large index gives an empty string, as does an unknown kind.
std::string ExtensionOf(TIEFileKind kind, int index) {
    const TIEFileFormatInfo* e = FindFormatByKind(kind);
    if (!e) return {};
    const auto items = SplitExtensionList(e->Extensions);
    return index >= 0 && size_t(index) < items.size() ? items[size_t(index)] : std::string();
}

std::vector<TIEFileFormatInfo> RegisteredFormats() {
    EnsureFormatsRegistered();
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    std::vector<TIEFileFormatInfo> out;
    for (const auto& e : r.entries) out.push_back(*e);
    return out;
}

}  // namespace velmora
