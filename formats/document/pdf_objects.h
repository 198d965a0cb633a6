// The objects a PDF file is built from. An object registered with a document
// (indirect, numbered) is owned by the document's list; containers own only
// their direct members and point at indirect objects through references.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

class TStream;

// Where objects are written: the stream, and the offset from the start of
// the file (for the cross-reference table). A short write raises EWriteError.
class TPDFSink {
public:
    explicit TPDFSink(TStream& stream) : m_stream(stream) {}
    ~TPDFSink() = default;
    void Put(const std::string& text) { Put(text.data(), text.size()); }
    void Put(const void* data, size_t count);
    void Flush();
    int64_t Offset() const { return m_offset; }

private:
    TStream& m_stream;
    std::string m_buffer;
    int64_t m_offset = 0;
};

class TIEPDFObject {
public:
    virtual ~TIEPDFObject() = default;
    virtual void Write(TPDFSink& out) const = 0;

    int32_t Number = 0;  // 0 while the object is direct
    int64_t Offset = 0;  // where it was last written
};
using TPDFObjectPtr = std::unique_ptr<TIEPDFObject>;

class TIEPDFRefObject : public TIEPDFObject {
public:
    explicit TIEPDFRefObject(int32_t number, int32_t generation = 0)
        : m_number(number), m_generation(generation) {}
    void Write(TPDFSink& out) const override;

private:
    int32_t m_number, m_generation;
};

class TIEPDFBooleanObject : public TIEPDFObject {
public:
    explicit TIEPDFBooleanObject(bool value) : m_value(value) {}
    void Write(TPDFSink& out) const override { out.Put(m_value ? "true" : "false"); }

private:
    bool m_value;
};

// Decimal, "." as separator whatever the locale, never in exponent form.
class TIEPDFNumericObject : public TIEPDFObject {
public:
    explicit TIEPDFNumericObject(double value) : m_value(value) {}
    void Write(TPDFSink& out) const override;

private:
    double m_value;
};

// A literal string of 8-bit text, with the delimiters and control characters
// escaped; or, made by Text(), the document's text form: the same for ASCII,
// UTF-16BE with a byte order mark otherwise.
class TIEPDFStringObject : public TIEPDFObject {
public:
    explicit TIEPDFStringObject(std::string bytes) : m_bytes(std::move(bytes)) {}
    // `text` is UTF-8; bytes that are not well-formed UTF-8 are read as Latin-1.
    static std::unique_ptr<TIEPDFStringObject> Text(const std::string& text);
    void Write(TPDFSink& out) const override;
    const std::string& Bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

class TIEPDFNameObject : public TIEPDFObject {
public:
    explicit TIEPDFNameObject(std::string name) : m_name(std::move(name)) {}
    void Write(TPDFSink& out) const override;
    // "/" and the name, with bytes outside the regular characters as #xx.
    static std::string Text(const std::string& name);

private:
    std::string m_name;
};

class TIEPDFArrayObject : public TIEPDFObject {
public:
    void Add(TPDFObjectPtr item) { m_items.push_back(std::move(item)); }
    size_t Count() const { return m_items.size(); }
    void Write(TPDFSink& out) const override;

private:
    std::vector<TPDFObjectPtr> m_items;
};

class TIEPDFDictionaryObject : public TIEPDFObject {
public:
    // Keys keep their order; adding a key that is there replaces its value in place.
    void Add(const std::string& key, TPDFObjectPtr value);
    void Insert(size_t position, const std::string& key, TPDFObjectPtr value);
    TIEPDFObject* Find(const std::string& key) const;
    std::vector<std::string> Keys() const;
    void Write(TPDFSink& out) const override;

private:
    std::vector<std::pair<std::string, TPDFObjectPtr>> m_items;
};

// A dictionary and its data; /Length is written as the data's byte count.
class TIEPDFStreamObject : public TIEPDFObject {
public:
    TIEPDFStreamObject();
    TIEPDFDictionaryObject& Dictionary() { return m_dictionary; }
    const TIEPDFDictionaryObject& Dictionary() const { return m_dictionary; }
    std::vector<uint8_t>& Data() { return m_data; }
    void Write(TPDFSink& out) const override;

private:
    mutable TIEPDFDictionaryObject m_dictionary;  // /Length follows the data when written
    std::vector<uint8_t> m_data;
};

// Shorthands for building dictionaries.
TPDFObjectPtr PdfName(const std::string& name);
TPDFObjectPtr PdfNumber(double value);
TPDFObjectPtr PdfRef(int32_t number);

// An open document: its objects (numbered from 1 in registration order) and
// the parts that later pages and the end of the document add to.
class TIEPDFDocument {
public:
    // Registers an object: the next number, owned by the document.
    template <class T>
    T* Register(std::unique_ptr<T> object) {
        T* raw = object.get();
        m_objects.push_back(std::move(object));
        raw->Number = int32_t(m_objects.size());
        return raw;
    }
    const std::vector<TPDFObjectPtr>& Objects() const { return m_objects; }

    TIEPDFDictionaryObject* Catalog = nullptr;
    TIEPDFDictionaryObject* Resources = nullptr;
    TIEPDFDictionaryObject* XObjects = nullptr;  // inside Resources
    TIEPDFArrayObject* ProcSet = nullptr;        // inside Resources
    bool HasColour = false;
    std::vector<TIEPDFDictionaryObject*> Pages;
    std::vector<TIEPDFStreamObject*> Images;
    std::vector<TIEPDFStreamObject*> Contents;

private:
    std::vector<TPDFObjectPtr> m_objects;
};

}  // namespace velmora
