/*
 * Serialises the in-memory PDF object tree: each object type writes its own syntax into a
 * TPDFSink, which gathers text in a buffer and counts the bytes passed through it so the writer
 * can record each object's offset for the cross-reference table. Containers write their members
 * recursively in the order they were added. Text() helpers turn UTF-8 into PDF text strings and
 * arbitrary bytes into escaped names. A stream object sets its /Length from its data every time it
 * is written.
 */
#include "formats/document/pdf_objects.h"

#include <cstring>

#include "formats/document/document_data.h"
#include "io/stream.h"
#include "platform/platform.h"

namespace velmora {

namespace {

// Text is gathered up to this size before it goes to the stream.
constexpr size_t kSinkBuffer = 64 * 1024;

// Writes big-endian UTF-16; a code point above the BMP becomes a surrogate pair, e.g. U+1F600
// gives 0xF600 after the subtraction, then D83D and DE00.
void PutUtf16(std::string& out, uint32_t cp) {
    auto unit = [&](uint32_t u) {
        out += char(u >> 8);
        out += char(u & 0xFF);
    };
    if (cp >= 0x10000) {
        cp -= 0x10000;
        unit(0xD800 | (cp >> 10));
        unit(0xDC00 | (cp & 0x3FF));
    } else {
        unit(cp);
    }
}

// strchr also matches the terminating NUL, so byte 0 counts as a delimiter too.
bool IsDelimiter(unsigned char c) { return std::strchr("()<>[]{}/%#", c) != nullptr; }

}  // namespace

void TPDFSink::Put(const void* data, size_t count) {
    if (count == 0) return;
    // The offset counts every byte handed over, whether it is buffered or written straight
    // through.
    m_offset += int64_t(count);
    // A block of at least 64 KiB flushes the pending text first, so bytes keep their order, and
    // then bypasses the buffer.
    if (count >= kSinkBuffer) {
        Flush();
        m_stream.WriteBuffer(data, int64_t(count));
        return;
    }
    m_buffer.append(static_cast<const char*>(data), count);
    if (m_buffer.size() >= kSinkBuffer) Flush();
}

void TPDFSink::Flush() {
    if (m_buffer.empty()) return;
    m_stream.WriteBuffer(m_buffer.data(), int64_t(m_buffer.size()));
    m_buffer.clear();
}

void TIEPDFRefObject::Write(TPDFSink& out) const {
    out.Put(std::to_string(m_number) + " " + std::to_string(m_generation) + " R");
}

void TIEPDFNumericObject::Write(TPDFSink& out) const { out.Put(NumberText(m_value)); }

std::unique_ptr<TIEPDFStringObject> TIEPDFStringObject::Text(const std::string& text) {
    bool ascii = true;
    // A single byte of 0x80 or above switches the whole string to the UTF-16 form.
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    if (ascii) return std::make_unique<TIEPDFStringObject>(text);
    std::string utf16 = "\xFE\xFF";
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        // DecodeUtf8 returns the number of bytes it consumed, or 0 for a malformed sequence; a
        // lone 0xE9 then becomes U+00E9.
        if (const size_t n = platform::DecodeUtf8(text, i, cp)) {
            i += n;
        } else {
            cp = static_cast<unsigned char>(text[i]);
            ++i;
        }
        PutUtf16(utf16, cp);
    }
    return std::make_unique<TIEPDFStringObject>(utf16);
}

void TIEPDFStringObject::Write(TPDFSink& out) const {
    std::string s = "(";
    // Bytes not listed below, including high bytes and the UTF-16 units from Text(), are written
    // raw; an escaped '(' inside a UTF-16 unit still decodes to the same byte.
    for (char ch : m_bytes) {
        switch (ch) {
            case '\b': s += "\\b"; break;
            case '\t': s += "\\t"; break;
            case '\n': s += "\\n"; break;
            case '\f': s += "\\f"; break;
            case '\r': s += "\\r"; break;
            case '(': s += "\\("; break;
            case ')': s += "\\)"; break;
            case '\\': s += "\\\\"; break;
            default: s += ch;
        }
    }
    out.Put(s + ")");
}

std::string TIEPDFNameObject::Text(const std::string& name) {
    std::string s = "/";
    for (unsigned char c : name) {
        // Space, controls, high bytes and delimiters become #xx, e.g. a space gives "#20" and '#'
        // gives "#23".
        if (c <= 32 || c > 126 || IsDelimiter(c)) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "#%02X", c);
            s += hex;
        } else {
            s += char(c);
        }
    }
    return s;
}

void TIEPDFNameObject::Write(TPDFSink& out) const { out.Put(Text(m_name)); }

void TIEPDFArrayObject::Write(TPDFSink& out) const {
    out.Put("[");
    for (const TPDFObjectPtr& item : m_items) {
        item->Write(out);
        out.Put(" ");
    }
    out.Put("]");
}

void TIEPDFDictionaryObject::Add(const std::string& key, TPDFObjectPtr value) {
    // The lookup is linear, which is enough for the few keys these dictionaries hold.
    for (auto& item : m_items) {
        if (item.first == key) {
            item.second = std::move(value);
            return;
        }
    }
    m_items.emplace_back(key, std::move(value));
}

void TIEPDFDictionaryObject::Insert(size_t position, const std::string& key, TPDFObjectPtr value) {
    // An oversized position appends at the end; unlike Add, Insert does not look for an existing
    // key.
    position = std::min(position, m_items.size());
    m_items.emplace(m_items.begin() + ptrdiff_t(position), key, std::move(value));
}

TIEPDFObject* TIEPDFDictionaryObject::Find(const std::string& key) const {
    for (const auto& item : m_items)
        if (item.first == key) return item.second.get();
    return nullptr;
}

std::vector<std::string> TIEPDFDictionaryObject::Keys() const {
    std::vector<std::string> keys;
    for (const auto& item : m_items) keys.push_back(item.first);
    return keys;
}

void TIEPDFDictionaryObject::Write(TPDFSink& out) const {
    out.Put("<< ");
    for (const auto& [key, value] : m_items) {
        out.Put(TIEPDFNameObject::Text(key) + " ");
        value->Write(out);
        out.Put("\n");
    }
    out.Put(">>");
}

// Adding /Length at construction fixes its place in the key order; Write later replaces only its
// value.
TIEPDFStreamObject::TIEPDFStreamObject() { m_dictionary.Add("Length", PdfNumber(0)); }

void TIEPDFStreamObject::Write(TPDFSink& out) const {
    // m_dictionary is mutable so that this const Write can refresh /Length, e.g. to 1234 for 1234
    // data bytes.
    m_dictionary.Add("Length", PdfNumber(double(m_data.size())));
    m_dictionary.Write(out);
    out.Put("\nstream\n");
    // The data goes out as raw binary between the keywords.
    out.Put(m_data.data(), m_data.size());
    out.Put("\nendstream");
}

TPDFObjectPtr PdfName(const std::string& name) { return std::make_unique<TIEPDFNameObject>(name); }
TPDFObjectPtr PdfNumber(double value) { return std::make_unique<TIEPDFNumericObject>(value); }
TPDFObjectPtr PdfRef(int32_t number) { return std::make_unique<TIEPDFRefObject>(number); }

}  // namespace velmora
