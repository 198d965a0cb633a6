// The conversion behind ConvertImage, as a C++ call that reports what
// happened (the export swallows the report, the command-line tool prints it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora {

class TIOParamsVals;
class TIEBitmap;
class TStream;

struct TIEConvertRequest {
    std::string InputFile;
    std::string OutputFile;
    int32_t NewWidth = 0;
    int32_t NewHeight = 0;
    int32_t Rotation = 0;
    int32_t ColorMode = 0;
    int32_t Quality = -1;
    int32_t PageNumber = 0;
    // A multi-page input written to a .pdf, .ps or .eps output becomes one
    // document of all its pages (or of page PageNumber) named as the output,
    // instead of one file per page.
    bool OneDocument = false;
    // Show the missing-input message (the export does; the tool reports itself).
    bool ShowMissingMessage = true;
    // Called before each page of a split input is written (page 1-based).
    std::function<void(int32_t page, int32_t pages)> OnPage;
    // Streams in place of files (the tool's standard input and output).
    // InputStream, when set, is read instead of InputFile (its kind found
    // from its content alone); it must be seekable. OutputStream, when set,
    // takes the one image in the format OutputExtension names (".png")
    // instead of OutputFile; a multi-page input then needs PageNumber.
    // InputFile and OutputFile still name them in messages.
    TStream* InputStream = nullptr;
    TStream* OutputStream = nullptr;
    std::string OutputExtension;
};

enum class TIEConvertStatus {
    Ok,
    MissingInput,  // the input file does not exist
    CannotRead,    // no codec could read the input
    CannotWrite,   // the output could not be written (or no codec writes it)
};

struct TIEConvertResult {
    TIEConvertStatus Status = TIEConvertStatus::Ok;
    std::string Message;                // one line saying what went wrong
    std::vector<std::string> Written;   // files written
    std::vector<std::string> Warnings;  // what the loads survived, one line each
};

TIEConvertResult RunConversion(const TIEConvertRequest& request);

// The pieces of the conversion, exposed for tests.
void ApplyOutputOptions(TIOParamsVals& params, const std::string& lowerExtension, int32_t colorMode,
                        int32_t quality);
// The size the resize step asks for, or false when it does not resize.
bool ResizeTarget(int32_t width, int32_t height, int32_t newWidth, int32_t newHeight, int32_t& outWidth,
                  int32_t& outHeight);
// "dir/name-page-<n>.ext" for an output path "dir/name.ext".
std::string PageOutputName(const std::string& outputFile, int32_t page);
// Leading and trailing characters of code 32 or less removed.
std::string TrimPath(const std::string& path);

}  // namespace velmora
