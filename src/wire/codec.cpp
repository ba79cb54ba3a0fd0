#include "wire/codec.hpp"

#include "wire/decoder.hpp"
#include "wire/encoder.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire {

template <class Record>
std::size_t encoded_size(const Record& record, MessageSizes& sizes) {
    return message_size(record, sizes);
}

template <class Record>
char* encode(char* out, const Record& record, MessageSizes& sizes) {
    encoder::MemoryOut memory;
    return write_message(out, memory, record, sizes);
}

template <class Record>
void append(std::string& out, const Record& record, MessageSizes& sizes) {
    encoder::StringOut string(out);
    string.flush(write_message(string.start(), string, record, sizes));
}

template <class Record>
Record decode(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    Record record;
    read_message(in, in.end(), record);
    finish_message(record);
    return record;
}

#define VANZEL_WIRE_DEFINE(Record)                                            \
    template std::size_t encoded_size<Record>(const Record&, MessageSizes&);  \
    template char* encode<Record>(char*, const Record&, MessageSizes&);       \
    template void append<Record>(std::string&, const Record&, MessageSizes&); \
    template Record decode<Record>(const std::uint8_t*, std::size_t);
VANZEL_WIRE_RECORDS(VANZEL_WIRE_DEFINE)
#undef VANZEL_WIRE_DEFINE

}  // namespace wire

VANZEL_PLUGIN_SDK_END_NAMESPACE
