/*
 * Sends HTTP reply bodies through httplib that can be made to misbehave: cut off, stalled,
 * gzip-coded or announced with another length. send_file and send_text wrap their data in a
 * Source, and send picks between a reply of fixed length and a chunked one. httplib then calls the
 * chosen step repeatedly, and the Wire shared with the callback remembers how far the reply has
 * got. Body bytes from a step pass through emit, which counts them and applies the limits.
 */
#include "body_writer.h"

#include <httplib.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace storage_service {

// A stalling reply looks at this about every 20 ms, so setting it ends a long stall early.
std::atomic<bool> g_stopping{false};

namespace {

constexpr std::size_t BLOCK = 65536;

// Where a body's bytes come from. Offset 0 is the first byte to send, and a read that returns 0
// means the end.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    virtual std::size_t read(std::uint64_t offset, char* buf, std::size_t n) = 0;
};

class FileSource : public Source {
public:
    FileSource(const std::filesystem::path& file, std::uint64_t from)
        : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), from_(from) {
        if (fd_ < 0) throw std::runtime_error("cannot open " + file.string());
        const std::uint64_t whole = std::filesystem::file_size(file);
        // For a file of 1000 bytes, a from of 400 gives a size of 600, and offset 0 reads file
        // byte 400. A start at or past the end gives 0 instead of wrapping around.
        size_ = whole > from ? whole - from : 0;
    }
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    std::uint64_t size() const override { return size_; }
    std::size_t read(std::uint64_t offset, char* buf, std::size_t n) override {
        // A failed read is reported as 0, just like the end of the data: step_fixed then closes
        // the connection, and step_chunked finishes the body.
        const auto got = ::pread(fd_, buf, n, static_cast<off_t>(from_ + offset));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

private:
    int fd_;
    std::uint64_t from_ = 0;
    std::uint64_t size_ = 0;
};

class TextSource : public Source {
public:
    explicit TextSource(std::string text) : text_(std::move(text)) {}
    std::uint64_t size() const override { return text_.size(); }
    std::size_t read(std::uint64_t offset, char* buf, std::size_t n) override {
        // Without this test the unsigned subtraction below would wrap for an offset past the end.
        if (offset >= text_.size()) return 0;
        const auto count = std::min<std::size_t>(n, text_.size() - offset);
        std::copy_n(text_.data() + offset, count, buf);
        return count;
    }

private:
    std::string text_;
};

// A gzip encoder over zlib (window bits 15 + 16 selects the gzip wrapper).
class Gzip {
public:
    Gzip() {
        if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            throw std::runtime_error("deflateInit2 failed");
        }
    }
    ~Gzip() { deflateEnd(&z_); }
    Gzip(const Gzip&) = delete;
    Gzip& operator=(const Gzip&) = delete;

    // Compresses in; on last the stream is finished. Output goes to out.
    void feed(const char* in, std::size_t n, bool last, std::string& out) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        z_.avail_in = static_cast<uInt>(n);
        char buf[BLOCK];
        int rc;
        // A full output buffer may mean that more is waiting, so deflate is called again. On last
        // it goes on until Z_STREAM_END, which covers the gzip trailer; before that, out can stay
        // empty because zlib holds data back.
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buf);
            z_.avail_out = sizeof buf;
            rc = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
            out.append(buf, sizeof buf - z_.avail_out);
        } while (z_.avail_out == 0 || (last && rc != Z_STREAM_END));
    }

private:
    z_stream z_{};
};

// The state of one reply across the provider calls of httplib.
struct Wire {
    std::unique_ptr<Source> source;
    BodyShape shape;
    std::uint64_t sent = 0;     // body bytes on the wire
    std::uint64_t read_at = 0;  // next source offset (chunked replies)
    std::unique_ptr<Gzip> gzip;

    // Sends data unless a cut or stall limit falls inside it; false when the
    // connection must close.
    bool emit(httplib::DataSink& sink, const char* data, std::size_t n) {
        // The nearer limit applies, and on a tie the stall still happens, as it is tested by
        // equality below. Limits count bytes on the wire, which for a gzip reply are the coded
        // ones.
        std::optional<std::uint64_t> limit;
        if (shape.cut_after) limit = shape.cut_after;
        if (shape.stall_after && (!limit || *shape.stall_after < *limit)) limit = shape.stall_after;
        // With cut_after 100000 and blocks of 65536, the first block goes out whole; the second
        // would reach 131072, so 34464 of its bytes are sent and the connection closes. Reaching a
        // limit ends the reply, so sent does not pass it and the subtraction cannot wrap.
        if (limit && sent + n >= *limit) {
            const auto part = static_cast<std::size_t>(*limit - sent);
            count(part);
            if (part > 0 && !sink.write(data, part)) return false;
            if (shape.stall_after && *limit == *shape.stall_after) {
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(shape.stall_ms);
                while (!g_stopping && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            return false;
        }
        count(n);
        if (n > 0 && !sink.write(data, n)) return false;
        return true;
    }

    // Counted as handed to the connection, so that a client that has read a body
    // finds it counted in the log.
    void count(std::size_t n) {
        sent += n;
        if (shape.bytes_sent) *shape.bytes_sent += n;
    }

    // One step of a reply without a length: the next block, coded when asked.
    bool step_chunked(httplib::DataSink& sink) {
        std::vector<char> buf(BLOCK);
        const auto got = source->read(read_at, buf.data(), buf.size());
        read_at += got;
        const bool last = got == 0 || read_at >= source->size();
        if (gzip) {
            std::string coded;
            gzip->feed(buf.data(), got, last, coded);
            for (std::size_t off = 0; off < coded.size(); off += BLOCK) {
                if (!emit(sink, coded.data() + off, std::min(BLOCK, coded.size() - off)))
                    return false;
            }
        } else if (got > 0 && !emit(sink, buf.data(), got)) {
            return false;
        }
        if (last) {
            // A limit at the very end of the body still holds the connection.
            if (!emit(sink, nullptr, 0)) return false;
            sink.done();
        }
        return true;
    }

    // offset is the position in the announced body and length what is still to come of it, so an
    // announced length below the source's size ends the body early.
    bool step_fixed(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= source->size()) {
            // More was announced than there is: any limit applies, then the
            // connection closes short of the announced length.
            emit(sink, nullptr, 0);
            return false;
        }
        std::vector<char> buf(
            std::min({length, BLOCK, static_cast<std::size_t>(source->size() - offset)}));
        const auto got = source->read(offset, buf.data(), buf.size());
        // Happens when the file shrank after its size was taken; answering true without data would
        // let httplib ask for the same offset again.
        if (got == 0) return false;
        return emit(sink, buf.data(), got);
    }
};

bool all_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void send(httplib::Response& res, std::unique_ptr<Source> source, const std::string& content_type,
          const BodyShape& shape) {
    // Shared because the callback outlives this call and is kept in a std::function, which must be
    // copyable, while Wire holds unique_ptr members.
    auto wire = std::make_shared<Wire>();
    wire->source = std::move(source);
    wire->shape = shape;
    // The length of a gzip body is not known ahead, and a Content-Length that is not a plain
    // number cannot serve as a count. Both take the chunked way, where the header is set as the
    // text given.
    const bool fixed = !shape.gzip && (!shape.content_length || all_digits(*shape.content_length));
    if (fixed) {
        const std::uint64_t announced =
            shape.content_length ? std::stoull(*shape.content_length) : wire->source->size();
        if (announced == 0 && !shape.stall_after && !shape.cut_after) {
            res.set_content("", content_type);
            return;
        }
        res.set_content_provider(
            static_cast<std::size_t>(announced), content_type,
            [wire](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return wire->step_fixed(offset, length, sink);
            });
        return;
    }
    if (shape.gzip) {
        wire->gzip = std::make_unique<Gzip>();
        res.set_header("Content-Encoding", "gzip");
    }
    if (shape.content_length) res.set_header("Content-Length", *shape.content_length);
    res.set_chunked_content_provider(content_type, [wire](std::size_t, httplib::DataSink& sink) {
        return wire->step_chunked(sink);
    });
}

}  // namespace

void send_file(httplib::Response& res, const std::filesystem::path& file,
               const std::string& content_type, const BodyShape& shape, std::uint64_t from) {
    send(res, std::make_unique<FileSource>(file, from), content_type, shape);
}

// The text is moved into the reply's Source, so it lives as long as the callback that reads from
// it.
void send_text(httplib::Response& res, std::string text, const std::string& content_type,
               const BodyShape& shape) {
    send(res, std::make_unique<TextSource>(std::move(text)), content_type, shape);
}

}  // namespace storage_service
