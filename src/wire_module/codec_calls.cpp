#include "wire_module/codec_calls.hpp"

#include "shell/fault_guard.hpp"
#include "shell/instance.hpp"
#include "shell/py_ref.hpp"
#include "shell/without_lock.hpp"
#include "wire/codec.hpp"

VANZEL_PLUGIN_SDK_BEGIN_NAMESPACE

namespace wire_module {

namespace {

// The bytes a buffer exporter lends, released with this object.
class Buffer {
  public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // False with the exporter's error (TypeError for what exports none, BufferError for a
    // buffer that is not contiguous).
    bool take(PyObject* object) {
        held_ = PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) == 0;
        return held_;
    }
    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace

PyObject* encode_instance(PyObject* object, ClassId id) {
    return with_class(id, [object](auto which) -> PyObject* {
        using Record = typename ClassRecord<decltype(which)::value>::type;
        return shell::read_record<Record>(object, [](const Record& record) -> PyObject* {
            const auto& message = wire_record(record);
            wire::MessageSizes sizes;
            std::size_t size = 0;
            try {
                size = wire::encoded_size(message, sizes);
            } catch (const wire::EncodeError& error) {
                PyErr_SetString(PyExc_ValueError, error.what());
                return nullptr;
            }
            shell::Ref bytes = shell::Ref::steal(shell::check_new(
                PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))));
            char* start = PyBytes_AS_STRING(bytes.get());
            // The record cannot change (records are immutable, and the caller's reference keeps
            // the instance alive), and the new bytes object is seen by no other thread yet.
            char* end = shell::run_without_lock(
                size >= wire::kUnlockedFrom, [&] { return wire::encode(start, message, sizes); });
            if (end != start + size) {
                throw shell::InternalFault("the encoded message has another size than computed");
            }
            return bytes.release();
        });
    });
}

PyObject* encode(PyObject*, PyObject* object) {
    return shell::guard([object]() -> PyObject* {
        const std::optional<ClassId> id = class_of(object);
        if (!id) return refuse_object("encode", object);
        return encode_instance(object, *id);
    });
}

template <ClassId Id>
PyObject* decode(PyObject*, PyObject* data) {
    return shell::guard([data]() -> PyObject* {
        using Record = typename ClassRecord<Id>::type;
        Buffer buffer;
        if (!buffer.take(data)) return nullptr;
        try {
            // The buffer stays exported meanwhile, so its memory and size stay as they are;
            // another thread may still write its bytes (a bytearray), which gives some mix of
            // old and new bytes read, every length checked against the fixed size.
            Record record{shell::run_without_lock(buffer.size() >= wire::kUnlockedFrom, [&] {
                return wire::decode<WireRecord<Record>>(buffer.data(), buffer.size());
            })};
            return shell::create_instance(class_object(Id), std::move(record));
        } catch (const wire::DecodeError& error) {
            PyErr_SetString(PyExc_ValueError, error.what());
            return nullptr;
        }
    });
}

template PyObject* decode<ClassId::ResidueRef>(PyObject*, PyObject*);
template PyObject* decode<ClassId::DispatchContext>(PyObject*, PyObject*);
template PyObject* decode<ClassId::PollOutcome>(PyObject*, PyObject*);
template PyObject* decode<ClassId::ScoreReport>(PyObject*, PyObject*);
template PyObject* decode<ClassId::ResidueTermScores>(PyObject*, PyObject*);
template PyObject* decode<ClassId::BonusContribution>(PyObject*, PyObject*);

}  // namespace wire_module

VANZEL_PLUGIN_SDK_END_NAMESPACE
