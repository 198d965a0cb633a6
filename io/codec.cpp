/*
 * Keeps one process-wide table, under one mutex, of codec bindings by file kind and content-test
 * procedures by TIEContentTest. Lookups and tests first run the built-in registration once;
 * FindRegisteredCodec skips that, so registration functions can read what is already there.
 */
#include "io/codec.h"

#include <array>
#include <deque>
#include <mutex>

#include "io/stream.h"

namespace velmora {

void RegisterBuiltInCodecs();  // io/codec_table.cpp

namespace {

struct CodecTable {
    std::mutex mutex;
    // A deque keeps existing elements in place on push_back, so returned binding pointers stay
    // valid as more codecs register.
    std::deque<TIECodecBinding> bindings;  // stable addresses
    std::array<TIEContentTestProc, size_t(TIEContentTest::Count)> tests{};
};

CodecTable& Table() {
    static CodecTable table;
    return table;
}

}  // namespace

void EnsureCodecsRegistered() {
    static std::once_flag once;
    std::call_once(once, RegisterBuiltInCodecs);
}

void RegisterCodec(const TIECodecBinding& binding) {
    CodecTable& t = Table();
    std::lock_guard lock(t.mutex);
    for (auto& b : t.bindings) {
        // Registering a kind again overwrites its binding in place, so each kind has at most one
        // binding.
        if (b.Kind == binding.Kind) {
            b = binding;
            return;
        }
    }
    t.bindings.push_back(binding);
}

const TIECodecBinding* FindCodec(TIEFileKind kind) {
    EnsureCodecsRegistered();
    return FindRegisteredCodec(kind);
}

const TIECodecBinding* FindRegisteredCodec(TIEFileKind kind) {
    CodecTable& t = Table();
    std::lock_guard lock(t.mutex);
    for (const auto& b : t.bindings)
        if (b.Kind == kind) return &b;
    return nullptr;
}

void RegisterContentTest(TIEContentTest test, TIEContentTestProc proc) {
    // Out-of-range values are ignored rather than written past the array.
    if (test >= TIEContentTest::Count) return;
    CodecTable& t = Table();
    std::lock_guard lock(t.mutex);
    t.tests[size_t(test)] = proc;
}

bool HasContentTest(TIEContentTest test) {
    EnsureCodecsRegistered();
    CodecTable& t = Table();
    std::lock_guard lock(t.mutex);
    return test < TIEContentTest::Count && t.tests[size_t(test)] != nullptr;
}

bool RunContentTest(TIEContentTest test, TStream& stream) {
    EnsureCodecsRegistered();
    TIEContentTestProc proc = nullptr;
    {
        CodecTable& t = Table();
        std::lock_guard lock(t.mutex);
        // The procedure is copied under the lock and called after it is released, so a test that
        // uses the table itself does not block on the non-recursive mutex.
        if (test < TIEContentTest::Count) proc = t.tests[size_t(test)];
    }
    if (!proc) return false;
    const int64_t pos = stream.Position();
    bool result = false;
    try {
        result = proc(stream);
    } catch (...) {
        result = false;
    }
    stream.SetPosition(pos);
    return result;
}

}  // namespace velmora
