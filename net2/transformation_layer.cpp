// The transformation layer: filters, batches and slices over the discovery
// layer.
#include "net2/transformation_layer.hpp"

#include <mutex>

#include <boost/make_shared.hpp>

#include "net2/exceptions.hpp"
#include "net2/frame.hpp"
#include "platform/tvkcore/exceptions.hpp"
#include "platform/tvkcore/logger.hpp"
#include "platform/tvkcore/text.hpp"

namespace net2 {

namespace {

// Carries requests between a subscriber and the discovery layer, passing them through filters in
// both directions. Outgoing requests wait in pending_ until process_more_requests forms one batch,
// filters it and hands it down; the completion of that batch starts the next. Incoming bytes
// gather in received_ until deliver_requests decodes them and calls the subscriber. Connections
// are told apart by rising numbers, so that a late report about a replaced one does no harm to its
// successor. send_lock_ guards the sending and the connection state, receive_lock_ the received
// bytes and incoming filters. With a separate lower io_service, events cross to the subscriber
// over own_strand_.
typedef std::unique_lock<kern::syncers::critical_section_t> unique_lock_t;

std::string counts_text(std::uint64_t n) { return std::to_string(n); }

// Built only inside the debug::TRANSPORT branches, so the counting costs nothing while tracing is
// off.
struct queue_counts_t {
    unsigned long long bytes = 0;
    unsigned count = 0;
    explicit queue_counts_t(request_queue& q) { debug::count_request_queue(bytes, count, q); }
};

}  // namespace

// With a lower io_service the discovery layer runs there and the own strand brings its events back
// to `io`. Without one own_strand_ stays null, which the other methods take as the sign to call
// straight through.
transformation_layer::transformation_layer(boost::asio::io_service& io, const transformation_layer_options& options)
    : options_(options) {
    if (options.lower_io_service)
        own_strand_ = boost::make_shared<net2::strand>(io);
    discovery_ = discovery_layer::create(options.lower_io_service ? *options.lower_io_service : io, options);
}

transformation_layer::~transformation_layer() {
    // The subscriber goes first: whatever locks subscriber_ while the discovery layer is torn down
    // gets null.
    subscriber_.reset();
    discovery_.reset();
}

boost::shared_ptr<transformation_layer> transformation_layer::create(boost::asio::io_service& io,
                                                                     const transformation_layer_options& options) {
    const boost::shared_ptr<transformation_layer> layer(new transformation_layer(io, options));
    // Subscribing waits until the layer is owned by a shared pointer, because the discovery layer
    // gets a weak pointer to it.
    layer->discovery_->subscribe(boost::weak_ptr<discovery_layer_events>(layer));
    return layer;
}

// No lock guards subscriber_, so this must not run beside events or sends that read it.
void transformation_layer::subscribe(const boost::weak_ptr<transformation_layer_events>& subscriber) {
    subscriber_ = subscriber;
}

// The weak pointer lets a posted step outlive the layer: it then does nothing. While a step runs,
// `self` keeps the layer alive.
boost::function<void()> transformation_layer::continuation(void (transformation_layer::*step)()) {
    const boost::weak_ptr<transformation_layer> weak = shared_from_this();
    return [weak, step] {
        if (const boost::shared_ptr<transformation_layer> self = weak.lock())
            ((*self).*step)();
    };
}

// Without an own strand `f` runs at once on the caller's stack. The callers here let go of their
// locks first, since the steps take those locks again and call the subscriber.
void transformation_layer::call_subscriber(const boost::function<void()>& f) {
    if (own_strand_)
        own_strand_->post(f);
    else
        f();
}

// The common way out when forming or handing down a batch throws. The filters stay in place here;
// they are removed when the end of the connection is handled.
void transformation_layer::fail_and_disconnect() {
    // The connection goes first, so that no write still reads from the
    // requests that the clean-up releases.
    discovery_->disconnect();
    cleanup();
}

void transformation_layer::async_send(request_queue& queue) {
    TVK_CALLSTACK();
    if (debug::TRANSPORT) {
        const queue_counts_t c(queue);
        TVK_LOG(9, "%s: transformation_layer asynchronous write of %s bytes in %s requests", get_name().c_str(),
                counts_text(c.bytes).c_str(), counts_text(c.count).c_str());
    }
    {
        kern::syncers::cs_guard_t g(send_lock_);
        // Queued even while a batch is being written or no connection is up; the completion
        // handler or the start of the connection sends it then. The guard ends before
        // process_more_requests, which takes the lock itself.
        pending_.push_back(queue);
    }
    try {
        process_more_requests();
    } catch (...) {
        // The caller gets the exception, but the connection is lost too: a filter that failed
        // halfway may have left a partial batch that cannot be continued.
        fail_and_disconnect();
        throw;
    }
}

// Sends `queue` without `filter` and puts the filter in front of what comes after, as a switch of
// the stream's encoding needs. It works only if the whole queue leaves in one batch: with a batch
// still being written, no connection, or more bytes than the block limit allows, requests are left
// over and the call fails.
void transformation_layer::async_send_add_filter(request_queue& queue,
                                                 const boost::shared_ptr<outcoming_filter>& filter) {
    TVK_CALLSTACK();
    try {
        {
            kern::syncers::cs_guard_t g(send_lock_);
            pending_.push_back(queue);
        }
        process_more_requests();
        // The check and the insertion share one hold of the lock, so no request can be queued
        // between them and be filtered by mistake or missed.
        kern::syncers::cs_guard_t g(send_lock_);
        if (more_to_send())
            TVK_THROW(exceptions::BUG_exception_shell_t, "too large request before adding outcoming filter");
        add_outcoming_filter_impl(filter);
    } catch (...) {
        fail_and_disconnect();
        throw;
    }
}

// Gives the next piece for a batch; the caller holds send_lock_ and has seen more_to_send. A
// request larger than the block is cut. With a block of 4096, a request of 10000 bytes comes out
// as 4096, 4096 and 1808 over successive calls. With a block of 0 nothing is cut.
request_queue transformation_layer::get_next_request() {
    const std::uint64_t block = options_.block;
    // While a request is being sliced, pending_ may be empty, so sliced_ is tested before the head
    // is read.
    if (block != 0 && !sliced_ && boost::asio::const_buffer(*pending_.head).size() > block) {
        sliced_ = boost::make_shared<request_queue>(pending_.pop_front());
        slice_offset_ = 0;
    }
    if (!sliced_)
        return pending_.pop_front();
    const boost::asio::const_buffer whole(*sliced_->head);
    const std::uint64_t left = whole.size() - slice_offset_;
    const std::uint64_t n = left < block ? left : block;
    // A view of the next bytes that keeps the whole request alive.
    const boost::shared_ptr<void> bytes(sliced_,
                                        const_cast<char*>(static_cast<const char*>(whole.data())) + slice_offset_);
    // The slice has no callback of its own; the request it belongs to reports through the entry
    // made below.
    request_queue view =
        request_queue::request::create_sptr(bytes, static_cast<std::size_t>(n), request_queue::request::callback_t());
    slice_offset_ += n;
    if (slice_offset_ == whole.size()) {
        // Its last slice is in this batch: the batch's completion marks the
        // request sent; it ends (and calls its callback) once the last
        // slice is released too.
        const boost::shared_ptr<request_queue> last = sliced_;
        // An empty entry that carries no bytes and serves for its callback alone. If a clean-up
        // drops it before the write completes, `done` is false and the sliced request stays
        // unmarked.
        waiting_.push_back(request_queue::request::wrap_const_buf(nullptr, 0, [last](bool done) {
            if (done)
                last->head->set_processed();
        }));
        // The entry's callback and the views still hold the request, so letting go of it here
        // frees nothing in use.
        sliced_.reset();
        slice_offset_ = 0;
    }
    return view;
}

// Forms and sends at most one batch. It is called after each event that may allow sending, and
// returns quietly when nothing can go out.
void transformation_layer::process_more_requests() {
    unique_lock_t g(send_lock_);
    // busy_ keeps a second batch from starting before the first completes. While the subscriber's
    // on_connected runs, opening_ names its thread and other threads only queue, so filters added
    // there are in place before another thread can form a batch.
    if (busy_ || !more_to_send() || !connected_ ||
        (opening_ != std::thread::id() && opening_ != std::this_thread::get_id()))
        return;
    const std::uint64_t block = options_.block;
    if (debug::TRANSPORT) {
        const queue_counts_t c(pending_);
        TVK_LOG(9, "%s: transformation_layer process_more_requests write of %s bytes in %s requests (%u block)",
                get_name().c_str(), counts_text(c.bytes).c_str(), counts_text(c.count).c_str(),
                static_cast<unsigned>(block));
    }
    std::uint64_t raw = 0;
    // The limit is tested before each piece and counts bytes after filtering, so a batch may pass
    // it by the last piece. With a block of 4096, a request of 100 bytes followed by a slice of
    // 4096 makes 4196.
    while (more_to_send() && (block == 0 || batch_bytes_ < block)) {
        request_queue q = get_next_request();
        raw += q.data_size();
        // Without filters the request itself goes down and carries its own callback, so waiting_
        // needs no entry for it.
        if (outgoing_.empty()) {
            batch_bytes_ += q.data_size();
            batch_.push_back(q);
            continue;
        }
        // The filters produce new requests in place of `q`, so its callback is kept in waiting_
        // until the batch that contains its bytes has been written.
        waiting_.push_back(request_queue::request::clone_callback(q));
        // Outgoing filters run in the order they were added: the last one added makes the bytes
        // that go to the wire.
        request_queue d = outgoing_[0]->transform(q);
        for (std::size_t i = 1; i < outgoing_.size(); ++i)
            d = outgoing_[i]->transform(d);
        batch_bytes_ += d.data_size();
        batch_.push_back(d);
    }
    if (!outgoing_.empty()) {
        // What a filter still holds must leave with this batch. The rest of each filter passes
        // through the next one before that one is flushed: with filters A and B the tail is B's
        // transform of A's flush, then B's own flush.
        request_queue d = outgoing_[0]->flush();
        for (std::size_t i = 1; i < outgoing_.size(); ++i) {
            request_queue next = outgoing_[i]->transform(d);
            next.push_back(outgoing_[i]->flush());
            d = std::move(next);
        }
        batch_bytes_ += d.data_size();
        batch_.push_back(d);
    }
    // Saved before batch_bytes_ is reset for the next batch. `wire` counts bytes after the filters
    // and `raw` those before them.
    const std::uint64_t wire = batch_bytes_;
    busy_ = true;
    batch_bytes_ = 0;
    request_queue out(batch_);
    // Both numbers are read under the lock that formed the batch: one lets the completion handler
    // recognise a batch dropped meanwhile, the other ties the write to its connection.
    const std::uint64_t batch_of = generation_;
    const std::uint64_t connection = bound_;
    // From here busy_ alone holds back the next batch; the lock is not kept over the calls to the
    // discovery layer and the subscriber.
    g.unlock();
    if (debug::TRANSPORT) {
        const queue_counts_t c(out);
        TVK_LOG(9, "%s: transformation_layer async_send of %s bytes in %s requests (%u block)", get_name().c_str(),
                counts_text(c.bytes).c_str(), counts_text(c.count).c_str(), static_cast<unsigned>(block));
    }
    // Counted before the batch goes down, so that an answer to it never
    // finds the counts behind.
    wire_out_ += wire;
    raw_out_ += raw;
    const boost::weak_ptr<transformation_layer> weak = shared_from_this();
    // The batch belongs to the connection it was formed for. When that one
    // has gone meanwhile, the batch is written nowhere and its requests
    // report false here; the end of that connection, reported or to come,
    // resets the sending.
    if (!discovery_->async_send(
            out,
            [weak, batch_of] {
                if (const boost::shared_ptr<transformation_layer> self = weak.lock())
                    self->send_completion_handler(batch_of);
            },
            connection)) {
        if (debug::TRANSPORT)
            TVK_LOG(5, "[DebugTransform] batch of an ended connection dropped");
        out.clear();
    }
    // Reported on the sending thread when the batch has been handed down, not when it has been
    // written.
    if (const boost::shared_ptr<transformation_layer_events> s = subscriber_.lock())
        s->on_data_sent(raw, wire);
}

// Ends the batch numbered `batch_of`, reports its requests as sent and starts the next one.
void transformation_layer::send_completion_handler(std::uint64_t batch_of) {
    if (debug::TRANSPORT)
        TVK_LOG(5, "[DebugTransform] send_completion_handler: mark as read");
    request_queue done;
    {
        kern::syncers::cs_guard_t g(send_lock_);
        // The write of a batch that a clean-up dropped (its connection
        // ended) ends nothing of what came after it.
        if (batch_of != generation_)
            return;
        busy_ = false;
        // Taken under the same lock that clears busy_. Another thread may form the next batch
        // right after it, and the entries of that batch must not be marked with these.
        done = std::move(waiting_);
    }
    // Marking comes before the release, because a callback is told whether its request was
    // processed. Both happen outside the lock, since callbacks may send again.
    for (request_queue::request* r = done.head; r; r = r->next)
        r->set_processed();
    done.clear();
    call_subscriber(continuation(&transformation_layer::send_requests));
}

// Runs from a completion, a strand or the start of a connection, where no sender waits for an
// exception. A failure is therefore logged and ends the connection instead of being thrown on.
void transformation_layer::send_requests() {
    if (debug::TRANSPORT)
        TVK_LOG(5, "[DebugTransform] send_requests");
    try {
        process_more_requests();
    } catch (...) {
        exceptions::report_current_exception(
            1, "[Layer/Transformation] " + get_name() + ": unable to process more requests");
        fail_and_disconnect();
    }
}

// Collects the bytes and has deliver_requests decode them where the subscriber lives. Several
// arrivals may be taken by one run; the later runs then find nothing and do no harm.
void transformation_layer::on_data_arrived(request_queue& queue) {
    if (own_strand_ && disconnecting_.load()) {
        // The data of a new connection, come before the end of the one
        // before it was handled on the own strand: it is taken there, after
        // that end.
        const boost::shared_ptr<request_queue> held = boost::make_shared<request_queue>(std::move(queue));
        const boost::weak_ptr<transformation_layer> weak = shared_from_this();
        // Appended now, the bytes would be thrown away by the clean-up of the old connection. The
        // step already posted for that end runs first on the strand.
        own_strand_->post([weak, held] {
            if (const boost::shared_ptr<transformation_layer> self = weak.lock()) {
                {
                    kern::syncers::cs_guard_t g(self->receive_lock_);
                    self->received_.push_back(*held);
                }
                self->deliver_requests();
            }
        });
        return;
    }
    // Without an own strand, bytes that come while an end is being handled are not taken.
    if (!disconnecting_.load()) {
        kern::syncers::cs_guard_t g(receive_lock_);
        received_.push_back(queue);
    }
    call_subscriber(continuation(&transformation_layer::deliver_requests));
}

// Delivers what has arrived and then handles the ends reported so far, in that order, so that the
// subscriber gets the last bytes before it hears of the disconnect.
void transformation_layer::deliver_requests() {
    request_queue result;
    std::uint64_t wire = 0, decoded = 0;
    bool deliver = false;
    {
        // Held while the filters run, so that no other thread changes incoming_ in the middle of a
        // pass.
        unique_lock_t g(receive_lock_);
        result = std::move(received_);
        wire = result.data_size();
        // A run made only to handle an end finds no bytes and skips the filters.
        if (wire != 0) {
            try {
                deliver = true;
                // Incoming filters run from the last added to the first, the reverse of sending:
                // with two filters, index 1 and then 0. Without filters the loop does nothing and
                // the bytes are delivered as they came.
                for (std::size_t i = incoming_.size(); i-- > 0;) {
                    result = incoming_[i]->transform(result);
                    if (result.empty()) {
                        deliver = false;  // the filter waits for more input
                        break;
                    }
                }
                decoded = result.data_size();
            } catch (const incoming_filter_error& e) {
                // Nothing of this connection is delivered or counted after
                // a filter failed: what it left is not decoded data.
                deliver = false;
                // The disconnect below only starts the end; the rest of the clean-up follows when
                // that end is reported.
                received_.clear();
                result.clear();
                if (const boost::shared_ptr<transformation_layer_events> s = subscriber_.lock())
                    s->on_filter_error(e.what());
                discovery_->disconnect();
            }
        }
    }
    if (deliver) {
        // Counted first, so that the subscriber sees the counts of what it
        // is given.
        wire_in_ += wire;
        decoded_in_ += decoded;
        if (const boost::shared_ptr<transformation_layer_events> s = subscriber_.lock()) {
            s->on_data_received(wire, decoded);
            s->on_data_arrived(result);
        }
    }
    // The ends reported since the last run: the end of the connection in
    // use, and of connections not yet counted as started.
    bool end = false;
    {
        kern::syncers::cs_guard_t g(send_lock_);
        bool expected = true;
        // Clearing the flag and emptying ends_ under one lock means that an end reported
        // afterwards schedules a new run and is not lost.
        if (disconnecting_.compare_exchange_strong(expected, false)) {
            for (const std::uint64_t c : ends_) {
                // With connection 3 in use and ends 3 and 5 reported, 3 ends the current
                // connection and 5 is kept in ended_early_ until its start arrives. Numbers below
                // bound_ are passed over.
                if (live_ && c == bound_) {
                    end = true;
                    live_ = false;
                    connected_ = false;
                } else if (c > bound_ && c > ended_early_) {
                    ended_early_ = c;
                }
            }
            ends_.clear();
        }
    }
    // Done after the lock is released, since it takes both locks and calls the subscriber.
    if (end)
        on_disconnected_impl();
}

// The number 0 stands for the connection in use, for a lower layer that gives no number.
void transformation_layer::on_disconnected() { on_disconnected_from(0); }

// Notes the end and leaves its handling to deliver_requests, which runs where the subscriber is
// called, behind the data already on its way there.
void transformation_layer::on_disconnected_from(std::uint64_t connection) {
    if (debug::TRANSPORT)
        TVK_LOG(5, "[DebugTransform] on_disconnected");
    bool first = false;
    {
        kern::syncers::cs_guard_t g(send_lock_);
        if (connection == 0)
            connection = bound_;
        if (connection < bound_ || (connection == bound_ && !live_)) {
            // The end of a connection that was handled when the next one
            // started.
            if (debug::TRANSPORT)
                TVK_LOG(5, "[DebugTransform] late on_disconnected of a replaced connection");
            return;
        }
        // No batch is formed for the ended connection from here on.
        if (connection == bound_)
            connected_ = false;
        // Each end is recorded, but only the report that raises the flag schedules a run. The
        // others are found in ends_ by that same run.
        ends_.push_back(connection);
        bool expected = false;
        first = disconnecting_.compare_exchange_strong(expected, true);
    }
    if (first)
        call_subscriber(continuation(&transformation_layer::deliver_requests));
    else if (debug::TRANSPORT)
        TVK_LOG(5, "[DebugTransform] duplicate on_disconnected");
}

// Puts the layer back to its idle state and tells the subscriber last, so that filters it adds or
// a connection it starts from on_disconnected are not undone by the clean-up.
void transformation_layer::on_disconnected_impl() {
    if (debug::TRANSPORT)
        TVK_LOG(5, "[DebugTransform] on_disconnected_impl");
    {
        kern::syncers::cs_guard_t g(send_lock_);
        connected_ = false;
    }
    cleanup();
    remove_all_filters();
    print_stat();
    if (const boost::shared_ptr<transformation_layer_events> s = subscriber_.lock())
        s->on_disconnected();
}

void transformation_layer::on_connected(const boost::system::error_code& error) { on_connected_to(error, 0); }

void transformation_layer::on_connected_to(const boost::system::error_code& error, std::uint64_t connection) {
    // The counts start again with each connect report, a failed one included; attaching a socket
    // leaves them as they are.
    wire_in_ = 0;
    wire_out_ = 0;
    decoded_in_ = 0;
    raw_out_ = 0;
    const boost::weak_ptr<transformation_layer_events> weak = subscriber_;
    const boost::weak_ptr<transformation_layer> self = shared_from_this();
    // The connection counts as established where the subscriber hears of
    // it: with an own strand, after the end of a previous connection that
    // was handed there before.
    call_subscriber([weak, self, error, connection] {
        const boost::shared_ptr<transformation_layer> me = self.lock();
        // A failed connect changes no connection state; it takes the value `started` merely to get
        // past the stale test and bring the error to the subscriber.
        const start_t start = me && !error ? me->connection_started(connection, true) : start_t::started;
        if (start == start_t::stale)
            return;
        if (const boost::shared_ptr<transformation_layer_events> s = weak.lock()) {
            try {
                s->on_connected(error);
            } catch (...) {
                // opening_ must be released even when the subscriber throws, or the requests of
                // other threads would stay queued.
                if (me && !error)
                    me->opened();
                throw;
            }
        }
        if (!me || error)
            return;
        me->opened();
        // The connection ended before its start was handled. The subscriber has just heard
        // on_connected and now hears the matching on_disconnected.
        if (start == start_t::ended)
            me->on_disconnected_impl();
        else
            me->send_requests();  // requests given before the connection was up go out now
    });
}

// The caller that attached the socket knows of it, so the subscriber gets no on_connected. An end
// that came early is still reported.
void transformation_layer::on_attached(std::uint64_t connection) {
    const start_t start = connection_started(connection, false);
    if (start == start_t::ended)
        on_disconnected_impl();
    else if (start == start_t::started)
        send_requests();
}

// Makes `connection` the one in use and says whether it is usable, already over, or replaced by a
// newer one. The number 0 is accepted without these comparisons.
transformation_layer::start_t transformation_layer::connection_started(std::uint64_t connection, bool reported) {
    bool end_first = false;
    {
        kern::syncers::cs_guard_t g(send_lock_);
        // A connection older than the one in use was replaced before its
        // start came here: it is passed over.
        if (connection != 0 && connection < bound_)
            return start_t::stale;
        // The connection before this one has not been ended yet: its end
        // is handled now, before the new connection counts. Its report,
        // whether it has come or not, is passed over: it names an older
        // connection.
        if (live_) {
            end_first = true;
            live_ = false;
            connected_ = false;
        }
    }
    if (end_first)
        on_disconnected_impl();
    // The lock was released for the end of the old connection, so the number is checked once more
    // before it is bound.
    kern::syncers::cs_guard_t g(send_lock_);
    if (connection != 0 && connection < bound_)
        return start_t::stale;  // a newer one started meanwhile
    bound_ = connection;
    // With ended_early_ at 5, the start of connection 5 finds it gone, and so does that of 4,
    // which 5 had replaced. A start with number 6 is usable.
    const bool gone = connection != 0 && connection <= ended_early_;
    live_ = !gone;
    connected_ = !gone;
    // Set under the same lock as connected_, so no other thread can form a batch before the
    // subscriber's on_connected has run.
    if (reported && !gone)
        opening_ = std::this_thread::get_id();
    return gone ? start_t::ended : start_t::started;
}

void transformation_layer::opened() {
    kern::syncers::cs_guard_t g(send_lock_);
    // Only the thread that set the mark clears it; the mark of a start on another thread stays. An
    // empty id means that no start is under way.
    if (opening_ == std::this_thread::get_id())
        opening_ = std::thread::id();
}

// Drops what is queued or under way on both sides. The queues are moved out under the lock and
// released after it, because the callbacks of the requests run then and may call back into the
// layer. Requests not marked before report false.
void transformation_layer::cleanup() {
    request_queue batch, waiting, pending;
    {
        kern::syncers::cs_guard_t g(send_lock_);
        // A slice still being written keeps the sliced request; it ends
        // with that write.
        sliced_.reset();
        slice_offset_ = 0;
        // Makes the completion of a write still running count as outdated, so that it cannot clear
        // busy_ for a batch of the next connection.
        ++generation_;
        // Usually empty between calls; it holds requests when a filter threw while a batch was
        // being formed, which is also why batch_bytes_ is reset.
        batch = std::move(batch_);
        waiting = std::move(waiting_);
        pending = std::move(pending_);
        batch_bytes_ = 0;
        busy_ = false;
    }
    {
        kern::syncers::cs_guard_t g(receive_lock_);
        received_.clear();
    }
    batch.clear();
    waiting.clear();
    pending.clear();
}

// The percentage compares wire bytes with unfiltered bytes in both directions: 300 in and 200 out
// for 600 and 400 unfiltered gives 500 * 100 / 1000 = 50. It is left out when nothing was counted,
// which would divide by zero.
void transformation_layer::print_stat() {
    const timestamp_t created = creation_timestamp();
    // A default timestamp means that no creation time is known, and the age is left out.
    const std::string alive = created == timestamp_t() ? std::string() : " (alive for " + elapsed_time(created) + ")";
    const std::uint64_t wi = wire_in_, wo = wire_out_, di = decoded_in_, ro = raw_out_;
    if (di + ro != 0)
        TVK_LOG(12, "%s: dead %s/%s (%u%% %s/%s)%s", get_name().c_str(), counts_text(wi).c_str(),
                counts_text(wo).c_str(), static_cast<unsigned>((wi + wo) * 100 / (di + ro)), counts_text(di).c_str(),
                counts_text(ro).c_str(), alive.c_str());
    else
        TVK_LOG(12, "%s: dead %s/%s (%s/%s)%s", get_name().c_str(), counts_text(wi).c_str(), counts_text(wo).c_str(),
                counts_text(di).c_str(), counts_text(ro).c_str(), alive.c_str());
}

void transformation_layer::add_incoming_filter(const boost::shared_ptr<incoming_filter>& filter) {
    kern::syncers::cs_guard_t g(receive_lock_);
    // The new filter becomes the first to see incoming bytes, including those already in received_
    // but not yet decoded.
    incoming_.push_back(filter);
    TVK_LOG(8, "[Layer/Transformation] %s: %s added to incoming stream", get_name().c_str(), filter->name());
}

// The caller holds send_lock_, which keeps the filter from joining in the middle of a batch.
void transformation_layer::add_outcoming_filter_impl(const boost::shared_ptr<outcoming_filter>& filter) {
    outgoing_.push_back(filter);
    TVK_LOG(8, "[Layer/Transformation] %s: %s added to outcoming stream", get_name().c_str(), filter->name());
}

// Does not wait for pending_ to drain: requests already queued pass through the new filter too,
// unlike with async_send_add_filter.
void transformation_layer::add_outcoming_filter(const boost::shared_ptr<outcoming_filter>& filter) {
    kern::syncers::cs_guard_t g(send_lock_);
    add_outcoming_filter_impl(filter);
}

// Removes the filter added last, which is the first to see incoming bytes. Without filters it does
// nothing.
void transformation_layer::pop_incoming_filter() {
    kern::syncers::cs_guard_t g(receive_lock_);
    if (incoming_.empty())
        return;
    TVK_LOG(8, "[Layer/Transformation] %s: %s removed from incoming stream", get_name().c_str(),
            incoming_.back()->name());
    incoming_.pop_back();
}

// Under send_lock_ no batch is being formed, and each finished batch has flushed the filter, so it
// is removed between batches.
void transformation_layer::pop_outcoming_filter() {
    kern::syncers::cs_guard_t g(send_lock_);
    if (outgoing_.empty())
        return;
    TVK_LOG(8, "[Layer/Transformation] %s: %s removed from outcoming stream", get_name().c_str(),
            outgoing_.back()->name());
    outgoing_.pop_back();
}

// The two sides are cleared one after the other, never with both locks held.
void transformation_layer::remove_all_filters() {
    {
        kern::syncers::cs_guard_t g(receive_lock_);
        incoming_.clear();
    }
    {
        kern::syncers::cs_guard_t g(send_lock_);
        outgoing_.clear();
    }
    TVK_LOG(8, "[Layer/Transformation] %s: all filter removed from incoming and outcoming streams",
            get_name().c_str());
}

// The four counts are read one by one without a lock, so during traffic they need not belong to
// the same moment.
void transformation_layer::get_traffic_stat(unsigned long long& wire_in, unsigned long long& wire_out,
                                            unsigned long long& decoded_in, unsigned long long& raw_out) const {
    wire_in = wire_in_;
    wire_out = wire_out_;
    decoded_in = decoded_in_;
    raw_out = raw_out_;
}

// The strand on which the subscriber is called: the own one if there is one, otherwise that of the
// discovery layer.
boost::shared_ptr<net2::strand> transformation_layer::get_strand() {
    return own_strand_ ? own_strand_ : discovery_->get_strand();
}

void transformation_layer::async_connect(const std::string& spec) { discovery_->async_connect(spec); }
void transformation_layer::async_connect_current(bool wrap) { discovery_->async_connect_current(wrap); }
void transformation_layer::async_connect_next(bool wrap) { discovery_->async_connect_next(wrap); }
void transformation_layer::attach(const stream_socket_ptrs_variant& socket) {
    const std::uint64_t connection = discovery_->attach(socket);
    // An attached socket is established at once (no connect report comes),
    // after the end of a connection that it replaced.
    const boost::weak_ptr<transformation_layer> weak = shared_from_this();
    // Goes the same way as the other events, so that an end posted earlier to the own strand is
    // handled before the new connection starts.
    call_subscriber([weak, connection] {
        if (const boost::shared_ptr<transformation_layer> self = weak.lock())
            self->on_attached(connection);
    });
}
// Only asks the lower layer to disconnect. Queued requests and filters stay until the end comes
// back through on_disconnected_from.
void transformation_layer::disconnect() { discovery_->disconnect(); }
void transformation_layer::set_idle_timeout(const boost::posix_time::time_duration& t) {
    discovery_->set_idle_timeout(t);
}
void transformation_layer::advance_idle_timeout() { discovery_->advance_idle_timeout(); }
void transformation_layer::set_explore_settings(const net2::discovery::explorer_settings& s) {
    discovery_->set_explore_settings(s);
}
std::string transformation_layer::get_name() const { return discovery_->get_name(); }
std::string transformation_layer::get_name(bool proto, bool ptr, bool port) const {
    return discovery_->get_name(proto, ptr, port);
}
std::string transformation_layer::get_mac() const { return discovery_->get_mac(); }
void transformation_layer::get_stat(unsigned& reads, unsigned& sends, unsigned& read_errors,
                                    unsigned& send_errors) const {
    discovery_->get_stat(reads, sends, read_errors, send_errors);
}
timestamp_t transformation_layer::creation_timestamp() const { return discovery_->creation_timestamp(); }

}  // namespace net2
