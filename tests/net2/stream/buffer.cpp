// Tests of net2/stream/buffer.hpp: the pull contract of every kind, the
// signal kinds, the file kind against md5sum, the compressing wrapper
// against zlib's inflate, the TLS wrapper against a peer engine, the
// statistics and the object-size report.
#include "net2/stream/buffer.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "net2/compress.hpp"
#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "net2/stream/socket-utils.hpp"
#include "tests/common/test-env.hpp"
#include "tests/net2/tls/tls-env.hpp"

namespace {

using net2::request_queue;
using net2::stream::data_block;
using net2::stream::data_buffer;
using net2::stream::shared_data;

// Every block until the end, joined; `sizes` gets the block sizes.
std::string pull_all(const shared_data& d, std::vector<std::uint64_t>* sizes = nullptr) {
    std::string out;
    // The bound turns a buffer that never reports its end into a test failure instead of a hang.
    for (int i = 0; i < 100000; ++i) {
        const data_block b = d->next();
        // Size 0 is the end mark, and it must come with null data and no owner. Checking that here
        // applies the rule to every buffer pulled through this helper.
        if (b.size == 0) {
            EXPECT_EQ(b.data, nullptr);
            EXPECT_FALSE(b.owner);
            return out;
        }
        EXPECT_TRUE(b.owner);
        out.append(b.data, static_cast<size_t>(b.size));
        if (sizes)
            sizes->push_back(b.size);
    }
    ADD_FAILURE() << "buffer never ended";
    return out;
}

// Copies the text into an input block made for exactly its length; an empty string gives a block
// of length 0, which the empty case of byte_kinds() relies on.
net2::ip::sh_buffer ip_buffer_of(const std::string& s) {
    net2::ip::sh_buffer b(new net2::stream::input(s.size()));
    std::copy(s.begin(), s.end(), b->get());
    return b;
}

// Makes one request per string, empty strings included, with no completion callback. The callers
// pass temporary vectors that are gone before the queue is pulled, so the requests must not point
// into them.
request_queue requests_of(const std::vector<std::string>& parts) {
    request_queue q;
    for (const std::string& p : parts)
        q.push_back(request_queue::request::create_cloned(p.data(), p.size(), request_queue::request::callback_t()));
    return q;
}

// One way to build a buffer and the bytes it must yield. The buffer is made by a function, so it
// is created inside the test that uses it and nothing is shared between cases.
struct kind_case_t {
    const char* name;
    std::function<shared_data()> make;
    std::string content;
};

// Lists the ways to build a buffer from bytes in memory, with text and with nothing in it. The
// lambdas capture the text by value because the local string is gone by the time make() runs.
std::vector<kind_case_t> byte_kinds() {
    const std::string text = "The quick brown fox";
    // Empty requests stand at the start, in the middle and at the end of one queue: a buffer that
    // handed one out as a block would look finished too early, since size 0 means the end.
    return {
        {"create", [=] { return data_buffer::create(text.data(), text.size(), nullptr); }, text},
        {"create lstr", [=] { return data_buffer::create(kern::lstr_t(text)); }, text},
        {"take string", [=] { std::string s = text; return data_buffer::take(std::move(s)); }, text},
        {"take requests", [] { return data_buffer::take(requests_of({"", "The quick", "", "", " brown", " fox", ""})); },
         text},
        {"ip buffer", [=] { return data_buffer::create(ip_buffer_of(text)); }, text},
        {"empty create", [] { return data_buffer::create("", 0, nullptr); }, ""},
        {"empty requests", [] { return data_buffer::take(requests_of({"", ""})); }, ""},
        {"no requests", [] { return data_buffer::take(request_queue()); }, ""},
        {"empty ip buffer", [] { return data_buffer::create(ip_buffer_of("")); }, ""},
    };
}

TEST(DataBuffer, PullContractOfTheByteKinds) {
    for (const kind_case_t& c : byte_kinds()) {
        SCOPED_TRACE(c.name);
        const shared_data d = c.make();
        EXPECT_FALSE(d->is_signal());
        EXPECT_EQ(d->size(), c.content.size());
        EXPECT_EQ(pull_all(d), c.content);
        // After the end: the empty block again, any number of times.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(d->next().size, 0u);
        // size() is the total length and not what is left to pull, so it is unchanged once the
        // buffer is drained.
        EXPECT_EQ(d->size(), c.content.size());
        d->seek_start();
        EXPECT_EQ(pull_all(d), c.content);
        // dump: limit 0 and a limit above the size give everything.
        for (std::uint64_t limit : {0ull, 3ull, 1000ull}) {
            // The old text must vanish: dump replaces the string rather than appending to it.
            std::string out = "old";
            d->dump(out, limit);
            // For the 19-byte text, limit 3 gives "The", while 0 and 1000 give the whole text. For
            // an empty buffer any limit gives the empty string. The buffer has been drained by
            // now, so dump must not depend on the pull position.
            EXPECT_EQ(out, limit == 0 || limit >= c.content.size() ? c.content : c.content.substr(0, limit)) << limit;
        }
    }
}

TEST(DataBuffer, BlocksStayValidWhileTheirOwnerLives) {
    // Declared outside the inner scope, so that after the buffer is gone the block's own owner is
    // what keeps the bytes readable.
    data_block b;
    {
        shared_data d = data_buffer::take(std::string("kept alive"));
        b = d->next();
    }
    ASSERT_EQ(b.size, 10u);
    EXPECT_EQ(std::string(b.data, 10), "kept alive");
}

TEST(DataBuffer, RequestBufferDumpStartsAtTheFirstRequestAndSizeStays) {
    shared_data d = data_buffer::take(requests_of({"abc", "def"}));
    // Moves the pull position past "abc". The dump of 4 bytes must still begin there and cross
    // into the second request, giving "abc" plus "d".
    EXPECT_EQ(d->next().size, 3u);
    std::string out;
    d->dump(out, 4);
    EXPECT_EQ(out, "abcd");
    EXPECT_EQ(d->size(), 6u);
}

TEST(DataBuffer, TakeLeavesTheSourceEmpty) {
    std::string s = "content";
    shared_data a = data_buffer::take(std::move(s));
    // The language leaves a moved-from string valid but with unspecified content, so being empty
    // here is a promise of take() itself.
    EXPECT_TRUE(s.empty());
    request_queue q = requests_of({"x", "y"});
    shared_data b = data_buffer::take(std::move(q));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(pull_all(a), "content");
    EXPECT_EQ(pull_all(b), "xy");
}

TEST(DataBuffer, VariadicCreateJoinsPiecesAndSkipsEmptyOnes) {
    const char* first = "one,";
    // The arguments are pairs of pointer and length. "one," and "two," give 4 bytes each,
    // "ignored" drops out for its length of 0, and "never" lies behind the null pointer.
    shared_data d = data_buffer::create(first, 4ull, "two,", 4ull, "ignored", 0ull, static_cast<const char*>(nullptr),
                                        0ull, "never", 5ull, static_cast<const char*>(nullptr));
    // The list ends at the first null pointer.
    std::vector<std::uint64_t> sizes;
    EXPECT_EQ(pull_all(d, &sizes), "one,two,");
    // The pieces come out as one joined block of 8 bytes, not as two blocks of 4.
    EXPECT_EQ(sizes, std::vector<std::uint64_t>{8});
}

TEST(DataBuffer, SignalBufferFiresOncePerStart) {
    int calls = 0;
    shared_data d = data_buffer::create(boost::function<void()>([&] { ++calls; }));
    EXPECT_TRUE(d->is_signal());
    EXPECT_EQ(d->size(), 0u);
    // A signal has no bytes, so its first pull already returns the end block; the callback runs as
    // a side effect of that pull. The second pull finds it already fired and leaves the count at
    // 1.
    EXPECT_EQ(d->next().size, 0u);
    EXPECT_EQ(d->next().size, 0u);
    EXPECT_EQ(calls, 1);
    // Going back to the start arms the callback again, so the next pull raises the count to 2.
    d->seek_start();
    d->next();
    EXPECT_EQ(calls, 2);
    std::string out = "unchanged";
    // Unlike the byte kinds, which replace the string, a signal leaves it as it was.
    d->dump(out, 0);
    EXPECT_EQ(out, "unchanged");

    // Calling an empty boost::function throws bad_function_call, so this pull must end without
    // trying the call.
    shared_data empty = data_buffer::create(boost::function<void()>());
    EXPECT_EQ(empty->next().size, 0u);

    shared_data throwing = data_buffer::create(boost::function<void()>([&] {
        ++calls;
        throw std::runtime_error("signal failed");
    }));
    // The callback's exception passes out through next(), but the signal counts as fired: the
    // second pull neither throws nor calls again, and the count goes from 2 to 3.
    EXPECT_THROW(throwing->next(), std::runtime_error);
    EXPECT_NO_THROW(throwing->next());
    EXPECT_EQ(calls, 3);
}

TEST(DataBuffer, EventBufferSignalsWhenDestroyedPulledOrNot) {
    // Runs once without a pull and once with one, because the event must depend on the buffer's
    // end of life and not on its being read.
    for (bool pull : {false, true}) {
        kern::syncers::sh_event e(new kern::syncers::event_t(false, false));
        {
            shared_data d = data_buffer::create(e);
            EXPECT_TRUE(d->is_signal());
            if (pull) {
                EXPECT_EQ(d->next().size, 0u);
            }
            // The event is still unset while the buffer exists, even after a pull. Leaving this
            // scope drops the last reference to the buffer, and that sets it.
            EXPECT_FALSE(e->wait(timegap_t(0, 0)));
        }
        EXPECT_TRUE(e->wait(timegap_t(0, 0)));
    }
}

// ---- file buffer --------------------------------------------------------------

std::string md5_of(const std::string& path) {
    // md5sum prints 32 hex digits and then the file name. The name is cut off because the digests
    // of two different paths are compared.
    const tvk_test::command_result_t r = tvk_test::run_command("md5sum " + tvk_test::shell_quote(path), false);
    EXPECT_EQ(r.status, 0);
    return r.output.substr(0, 32);
}

TEST(FileBuffer, BlocksOf8192MatchTheFileByMd5sum) {
    tvk_test::temp_dir_t dir("filebuf");
    // The sizes sit around the block limit: 8192 bytes give one full block and no extra one, 8193
    // leave a block of 1, and 20000 are 2 * 8192 + 3616. An empty file yields no block before the
    // end mark.
    const struct {
        std::uint64_t size;
        std::vector<std::uint64_t> blocks;
    } cases[] = {
        {0, {}}, {1, {1}}, {8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = dir.sub("in-" + std::to_string(c.size)), copy = path + ".copy";
        ASSERT_EQ(tvk_test::run_command("head -c " + std::to_string(c.size) + " /dev/urandom > " + path).status, 0);
        shared_data d = data_buffer::create_from_file(path);
        EXPECT_EQ(d->size(), c.size);
        std::vector<std::uint64_t> sizes;
        const std::string bytes = pull_all(d, &sizes);
        EXPECT_EQ(sizes, c.blocks);
        EXPECT_EQ(d->size(), c.size);
        // The pulled bytes go back to disk so that an outside tool compares them with the source,
        // without reading through the buffer under test.
        tvk_test::write_text_file(copy, bytes);
        EXPECT_EQ(md5_of(copy), md5_of(path));
        // Started over, the first block begins at the file's first byte.
        d->seek_start();
        const data_block again = d->next();
        // For an empty file the first block is the end mark with null data, from which no string
        // may be built.
        if (c.size) {
            EXPECT_EQ(std::string(again.data, static_cast<size_t>(again.size)), bytes.substr(0, again.size));
        }
        std::string out;
        // A file buffer dumps its name instead of its content, and the limit of 3 doesn't shorten
        // it.
        d->dump(out, 3);
        EXPECT_EQ(out, "file://" + path);
    }
}

TEST(FileBuffer, BlocksOutliveTheFileBuffer) {
    tvk_test::temp_dir_t dir("filebuf");
    tvk_test::write_text_file(dir.sub("f"), "file content");
    // Outlives the buffer below, so the bytes read from the file must belong to the block's owner
    // and not to the file buffer.
    data_block b;
    {
        shared_data d = data_buffer::create_from_file(dir.sub("f"));
        b = d->next();
    }
    EXPECT_EQ(std::string(b.data, static_cast<size_t>(b.size)), "file content");
}

TEST(FileBuffer, MissingFileAndShortRead) {
    tvk_test::temp_dir_t dir("filebuf");
    const std::string missing = dir.sub("no such file");
    try {
        // The file is looked up at creation, so a missing one is reported here and not at the
        // first pull.
        data_buffer::create_from_file(missing);
        ADD_FAILURE() << "no exception";
    } catch (const exceptions::open_io_error_exception_shell_t& e) {
        EXPECT_EQ(e.reason(), "file \"" + missing + "\" not found");
    }
    const std::string path = dir.sub("shrinks");
    tvk_test::write_text_file(path, std::string(10000, 'a'));
    shared_data d = data_buffer::create_from_file(path);
    ASSERT_EQ(d->next().size, 8192u);
    // The first pull took 8192 of 10000 bytes, which leaves 1808 to ask for. After the cut the
    // file holds just 808 more, so the next read comes up short and must throw rather than return
    // a smaller block.
    ASSERT_EQ(::truncate(path.c_str(), 9000), 0);
    try {
        d->next();
        ADD_FAILURE() << "no exception";
    } catch (const exceptions::read_io_error_exception_shell_t& e) {
        EXPECT_EQ(e.reason(), "failed to read file \"" + path +
                                  "\" because of mismatch between requested size and data read");
    }
    // The size is the one taken at creation; neither the cut nor the failed read changes it.
    EXPECT_EQ(d->size(), 10000u);
}

// ---- transforming wrappers ------------------------------------------------------

TEST(TransformWrapper, EachCompressedBlockInflatesAtOnce) {
    boost::shared_ptr<net2::if_compressor_t> compressor(
        net2::if_compressor_t::create(net2::if_compressor_t::format_zlib, 6, 65536));
    tvk_test::temp_dir_t dir("wrap");
    std::string content;
    for (int i = 0; i < 3000; ++i)
        content += "line " + std::to_string(i) + " of the file\n";
    tvk_test::write_text_file(dir.sub("f"), content);
    shared_data inner = data_buffer::create_from_file(dir.sub("f"));
    shared_data d = data_buffer::wrap_compressed(compressor, inner);
    // The wrapper reports the plain length, as the compressed length isn't known until the blocks
    // have been pulled.
    EXPECT_EQ(d->size(), content.size());
    EXPECT_FALSE(d->is_signal());

    // The zeroed structure selects zlib's default allocators and an empty input. One inflate state
    // serves the whole loop, because the pulled blocks are consecutive parts of a single zlib
    // stream.
    z_stream z{};
    ASSERT_EQ(inflateInit(&z), Z_OK);
    std::string plain;
    std::uint64_t wire = 0;
    for (;;) {
        const data_block b = d->next();
        if (b.size == 0)
            break;
        wire += b.size;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data));
        z.avail_in = static_cast<uInt>(b.size);
        char out[65536];
        // A completely filled output array may mean that more is waiting inside zlib, so the loop
        // goes on until a call leaves room.
        do {
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = sizeof out;
            const int rc = inflate(&z, Z_SYNC_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible, which happens when the previous
            // call filled the array exactly and nothing was left. Z_STREAM_END would fail here, so
            // the wrapper must not close the stream.
            ASSERT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
            plain.append(out, sizeof out - z.avail_out);
        } while (z.avail_out == 0);
        // Everything of the file pulled so far is readable already.
        EXPECT_EQ(plain.size() % 8192 == 0 || plain.size() == content.size(), true) << plain.size();
    }
    inflateEnd(&z);
    EXPECT_EQ(plain, content);
    EXPECT_LT(wire, content.size());
    std::string dumped;
    // Dumping goes through to the wrapped buffer, so it shows the file's name and not compressed
    // bytes.
    d->dump(dumped, 0);
    EXPECT_EQ(dumped, "file://" + dir.sub("f"));
}

TEST(TransformWrapper, WrappedSignalStaysASignalAndEmptyWrapsEndAtOnce) {
    boost::shared_ptr<net2::if_compressor_t> compressor(
        net2::if_compressor_t::create(net2::if_compressor_t::format_zlib, 6, 65536));
    int calls = 0;
    // The wrapper must pass the pull on to the inner signal, or the callback would never run, and
    // must add no bytes of its own.
    shared_data s = data_buffer::wrap_compressed(compressor, data_buffer::create(boost::function<void()>([&] { ++calls; })));
    EXPECT_TRUE(s->is_signal());
    EXPECT_EQ(s->next().size, 0u);
    EXPECT_EQ(calls, 1);
    // With nothing to compress, the first pull is already the end: not even a zlib header may come
    // out.
    shared_data e = data_buffer::wrap_compressed(compressor, data_buffer::create("", 0, nullptr));
    EXPECT_EQ(e->next().size, 0u);
}

TEST(TransformWrapper, TlsWrapperOutputDecryptsAtThePeer) {
    static tls_test::tls_env_t env;
    net2::tls::shared_ssl_context server_ctx(
        new net2::tls::ssl_server_context_t(env.pki.server_cert.c_str(), env.pki.server_key.c_str()));
    net2::tls::ssl_client_context_t client_ctx;
    net2::tls::shared_ssl_engine server = server_ctx->create(), client = client_ctx.create();
    // Application data can be encrypted only after the handshake, so both engines must complete it
    // before the client engine is wrapped.
    ASSERT_TRUE(tls_test::shuttle(*client, *server));
    const std::string content(50000, 'z');
    // take() empties its source, so it gets a copy and the original remains for the comparison at
    // the end.
    shared_data d = data_buffer::wrap_ssl(client, data_buffer::take(std::string(content)));
    EXPECT_EQ(d->size(), content.size());
    const std::string wire = pull_all(d);
    // TLS adds a header and authentication data to its records, so the wire form is longer than
    // the 50000 plain bytes, while size() still gives the plain length.
    EXPECT_GT(wire.size(), content.size());
    request_queue in = tls_test::queue_of(wire), plain, to_send;
    server->decrypt(in, plain, to_send);
    EXPECT_EQ(tls_test::text_of(plain), content);
}

// ---- statistics and sizes -------------------------------------------------------


TEST(DataBuffer, StatisticsBalanceAndFollowTheSwitchAtConstruction) {
    namespace so = net2::stream::stat::output;
    tvk_test::temp_dir_t dir("stat");
    tvk_test::write_text_file(dir.sub("f"), std::string(9000, 'f'));
    boost::shared_ptr<net2::if_compressor_t> compressor(
        net2::if_compressor_t::create(net2::if_compressor_t::format_zlib, 6, 65536));
    // The counters are held by reference because they are shared by the whole process and must be
    // read afresh at every check.
    const struct {
        const char* name;
        kern::atomic::value64u_t &ctors, &dtors, &size;
        std::function<shared_data()> make;
    } cases[] = {
        {"string", so::string_buffer::ctors, so::string_buffer::dtors, so::string_buffer::size,
         [] { return data_buffer::create("abc", 3ull, "defg", 4ull, static_cast<const char*>(nullptr)); }},
        {"request", so::request_buffer::ctors, so::request_buffer::dtors, so::request_buffer::size,
         [] { return data_buffer::take(requests_of({"abc", "de"})); }},
        {"sh_buffer", so::shbuffer_buffer::ctors, so::shbuffer_buffer::dtors, so::shbuffer_buffer::size,
         [] { return data_buffer::create(ip_buffer_of("abc")); }},
        {"signal", so::signal_buffer::ctors, so::signal_buffer::dtors, so::signal_buffer::size,
         [] { return data_buffer::create(boost::function<void()>()); }},
        {"file", so::file_buffer::ctors, so::file_buffer::dtors, so::file_buffer::size,
         [&] { return data_buffer::create_from_file(dir.sub("f")); }},
        {"compress", so::compress_wrapper::ctors, so::compress_wrapper::dtors, so::compress_wrapper::size,
         [&] { return data_buffer::wrap_compressed(compressor, data_buffer::take(std::string(5000, 'c'))); }},
    };
    // The switch is global, so its value is saved here and put back after the loop for the tests
    // that follow.
    const bool was = kern::runtime::stat::enabled_s_.load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool on : {true, false}) {
            kern::runtime::stat::enabled_s_ = on;
            // Buffers made earlier have already moved these counters, so the checks compare
            // differences from this point and not absolute values.
            const std::uint64_t c0 = c.ctors, d0 = c.dtors, s0 = c.size;
            {
                shared_data d = c.make();
                kern::runtime::stat::enabled_s_ = true;  // changing the switch now changes nothing
                // Creating the buffer adds exactly one when the switch was on. When it was off,
                // turning it on afterwards must not count the existing buffer.
                EXPECT_EQ(c.ctors - c0, on ? 1u : 0u);
                if (on) {
                    EXPECT_GT(c.size - s0, 0u);
                }
                pull_all(d);
                kern::runtime::stat::enabled_s_ = on;
            }
            // With the buffer destroyed, both differences are 1 if it was counted and 0 if it was
            // not.
            EXPECT_EQ(c.ctors - c0, c.dtors - d0);
            // The size counter follows the memory of living buffers, so it must return to its
            // starting value instead of growing as a running total.
            EXPECT_EQ(static_cast<std::uint64_t>(c.size), s0);
        }
    }
    kern::runtime::stat::enabled_s_ = was;
}

TEST(DataBuffer, ObjectSizesReportNineLabelsInOrder) {
    std::vector<std::string> labels;
    // The callback runs before stream() returns, once per label, so the collected list can be
    // compared straight away.
    net2::object_sizes::stream([&](const char* label, unsigned long long size) {
        labels.push_back(label);
        EXPECT_GT(size, 0u) << label;
    });
    const std::vector<std::string> expected = {
        "stream: flush", "stream: input", "stream: output string", "stream: output request",
        "stream: output sh_buffer", "stream: output file", "stream: output signal", "stream: output compress",
        "stream: output ssl"};
    EXPECT_EQ(labels, expected);
    // An empty callback isn't skipped: the exception from calling it reaches the caller.
    EXPECT_THROW(net2::object_sizes::stream(boost::function<void(const char*, unsigned long long)>()),
                 boost::bad_function_call);
}

TEST(DataQueue, SizeIsTheSumOfTheBuffersBeforeTransformation) {
    net2::stream::data_queue q;
    EXPECT_EQ(q.data_size(), 0u);
    q.push_back(data_buffer::take(std::string(100, 'a')));
    q.push_back(data_buffer::create(boost::function<void()>()));
    q.push_back(data_buffer::take(requests_of({"12345"})));
    // The string gives 100 bytes, the signal 0 and the request 5, so a signal in the queue doesn't
    // change its size.
    EXPECT_EQ(q.data_size(), 105u);
}

}  // namespace
