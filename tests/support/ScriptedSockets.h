// Stand-ins for the device link's sockets and the main window, for tests that script a device
// without a network or a screen. The sockets queue what the device says, record what the tool
// sent, and fail chosen calls on demand; the window records everything written to it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devicelink/FlashSession.h"
#include "devicelink/MainWindowOps.h"
#include "devicelink/Sockets.h"

namespace zubrel::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

enum class SocketOp {
    StartSocketLayer,
    Open,
    EnableBroadcast,
    SendTo,
    BindToInterface,
    WaitReadable,
    ReceiveFrom,
    Create,
    Connect,
    Send,
    Receive,
};

// Counts down the failures asked for each operation.
class FailurePlan {
public:
    void FailNext(SocketOp op, int times = 1) { pending_[op] += times; }
    bool TakeFailure(SocketOp op) {
        auto it = pending_.find(op);
        if (it == pending_.end() || it->second <= 0) return false;
        --it->second;
        return true;
    }

private:
    std::map<SocketOp, int> pending_;
};

// The discovery socket. Queued replies are handed out one per wait; when none is left the
// wait reports silence.
class ScriptedDatagramSocket final : public DatagramSocket {
public:
    struct Sent {
        Bytes bytes;
        std::string address;
        std::uint16_t port = 0;
        std::string through;  // the interface it was sent through; empty: the routing table's
    };

    // Device side. A reply without a sender comes from an address of its own, as from a
    // device of its own.
    void QueueReply(Bytes datagram, DatagramOrigin from = {}) {
        if (from.address.empty()) from.address = "198.19.0." + std::to_string(++anonymous_);
        events_.push_back({false, std::move(datagram), std::move(from)});
    }
    // The wait that would see the next reply fails instead.
    void QueueWaitFailure() { events_.push_back({true, {}, {}}); }
    // The host's interfaces that can broadcast; none by default.
    void SetInterfaces(std::vector<BroadcastInterface> interfaces) {
        interfaces_ = std::move(interfaces);
    }
    void FailNext(SocketOp op, int times = 1) { failures_.FailNext(op, times); }
    // The host's neighbour table: the link-layer address of `ipv4` on interface `on`, learnt
    // `age` ago. Learnt just now (the default) stands for a unit heard after the probe: its
    // answers through `on` carry `mac` as their frame's source, as a packet socket reads it;
    // older or of unknown age, the table alone holds it.
    void SetNeighbour(const std::string& on, const std::string& ipv4, const std::string& mac,
                      std::optional<std::chrono::milliseconds> age = std::chrono::milliseconds(0)) {
        neighbours_[{on, ipv4}] = {mac, age};
    }
    // The system's fresh question for `ipv4` through `on` (an ARP request) is answered with
    // `mac`, which the table then holds.
    void AnswerWhoHas(const std::string& on, const std::string& ipv4, const std::string& mac) {
        whoHasAnswers_[{on, ipv4}] = mac;
    }
    // Every fresh question asked, as "interface address".
    const std::vector<std::string>& Resolves() const { return resolves_; }
    // The system lets no frame's source be read (no packet socket, as without CAP_NET_RAW).
    void WithoutFrameSources() { framesRead_ = false; }
    // The routing table sends `ipv4` through the interface numbered `index`.
    void SetRoute(const std::string& ipv4, unsigned index) { routes_[ipv4] = index; }
    // A probe sent to `ipv4` alone through `on` is answered from there, and leaves the table
    // holding `mac` for it (as the kernel does once the frame reached a unit); the answer's
    // frame source is not read.
    void AnswerProbeAlone(const std::string& on, const std::string& ipv4, const std::string& mac) {
        answersAlone_[{on, ipv4}] = mac;
    }
    // A unit plugged behind `on`: a probe through `on` to a broadcast address or to `ipv4` is
    // answered from `ipv4`, and leaves the table holding `mac` for it, just learnt (the unit
    // asked for the host's address before it answered).
    void PlugUnit(const std::string& on, const std::string& ipv4, const std::string& mac) {
        plugged_.push_back({on, ipv4, mac});
    }

    // What the tool did.
    const std::vector<Sent>& SentDatagrams() const { return sent_; }
    // Every neighbour lookup, as "interface address".
    const std::vector<std::string>& NeighbourLookups() const { return lookups_; }
    const std::vector<std::chrono::milliseconds>& WaitTimeouts() const { return waits_; }
    int StartCalls() const { return startCalls_; }
    int Opens() const { return opens_; }
    int Closes() const { return closes_; }
    bool BroadcastEnabled() const { return broadcast_; }
    std::size_t RepliesLeft() const { return events_.size(); }

    bool StartSocketLayer() override {
        ++startCalls_;
        return !failures_.TakeFailure(SocketOp::StartSocketLayer);
    }
    bool Open() override {
        if (open_ || failures_.TakeFailure(SocketOp::Open)) return false;
        open_ = true;
        broadcast_ = false;
        ++opens_;
        return true;
    }
    bool EnableBroadcast() override {
        if (!open_ || failures_.TakeFailure(SocketOp::EnableBroadcast)) return false;
        broadcast_ = true;
        return true;
    }
    std::vector<BroadcastInterface> BroadcastInterfaces() override { return interfaces_; }
    bool SendTo(const std::uint8_t* data, std::size_t size, const std::string& ipv4,
                std::uint16_t port) override {
        if (!open_ || failures_.TakeFailure(SocketOp::SendTo)) return false;
        sent_.push_back({Bytes(data, data + size), ipv4, port, {}});
        return true;
    }
    bool SendThrough(const BroadcastInterface& through, const std::uint8_t* data, std::size_t size,
                     const std::string& ipv4, std::uint16_t port) override {
        if (!open_ || failures_.TakeFailure(SocketOp::SendTo)) return false;
        sent_.push_back({Bytes(data, data + size), ipv4, port, through.name});
        const auto alone = answersAlone_.find({through.name, ipv4});
        if (alone != answersAlone_.end()) {
            Bytes reply(data, data + size);
            QueueReply(reply, {ipv4, through.name, through.name});
            // Learnt by the table, not read from the answer's frame: no packet socket here.
            neighbours_[{through.name, ipv4}] = {alone->second, std::chrono::milliseconds(1)};
        }
        const bool broadcast = ipv4.size() >= 4 && ipv4.compare(ipv4.size() - 4, 4, ".255") == 0;
        for (const PluggedUnit& unit : plugged_) {
            if (unit.on != through.name || (!broadcast && unit.address != ipv4)) continue;
            QueueReply(Bytes(data, data + size), {unit.address, through.name, through.name});
            neighbours_[{through.name, unit.address}] = {unit.mac, std::chrono::milliseconds(0)};
        }
        return true;
    }
    int WaitReadable(std::chrono::milliseconds timeout) override {
        waits_.push_back(timeout);
        if (!open_ || failures_.TakeFailure(SocketOp::WaitReadable)) return -1;
        if (events_.empty()) return 0;
        if (events_.front().waitFails) {
            events_.pop_front();
            return -1;
        }
        return 1;
    }
    int ReceiveFrom(std::uint8_t* buffer, std::size_t limit, DatagramOrigin& origin) override {
        if (!open_ || failures_.TakeFailure(SocketOp::ReceiveFrom)) return -1;
        if (events_.empty() || events_.front().waitFails) return -1;
        const Bytes datagram = std::move(events_.front().datagram);
        origin = std::move(events_.front().from);
        events_.pop_front();
        const auto heard = neighbours_.find({origin.interfaceName, origin.address});
        if (framesRead_ && origin.frameSource.empty() && heard != neighbours_.end() &&
            heard->second.age && heard->second.age->count() == 0) {
            origin.frameSource = heard->second.mac;
        }
        const std::size_t stored = std::min(limit, datagram.size());
        std::copy_n(datagram.begin(), stored, buffer);
        return static_cast<int>(stored);
    }
    void Close() override {
        if (open_) ++closes_;
        open_ = false;
    }
    bool IsOpen() const override { return open_; }
    unsigned RoutedInterfaceIndex(const std::string& ipv4) override {
        const auto found = routes_.find(ipv4);
        return found == routes_.end() ? 0 : found->second;
    }
    NeighbourEntry Neighbour(const BroadcastInterface& on, const std::string& ipv4) override {
        lookups_.push_back(on.name + " " + ipv4);
        const auto found = neighbours_.find({on.name, ipv4});
        return found == neighbours_.end() ? NeighbourEntry{} : found->second;
    }
    NeighbourEntry ResolveNeighbour(const BroadcastInterface& on,
                                    const std::string& ipv4) override {
        resolves_.push_back(on.name + " " + ipv4);
        const auto answer = whoHasAnswers_.find({on.name, ipv4});
        if (answer == whoHasAnswers_.end()) return {};
        neighbours_[{on.name, ipv4}] = {answer->second, std::chrono::milliseconds(1)};
        return {answer->second, std::chrono::milliseconds(0)};
    }

private:
    struct Event {
        bool waitFails = false;
        Bytes datagram;
        DatagramOrigin from;
    };
    struct PluggedUnit {
        std::string on;
        std::string address;
        std::string mac;
    };
    std::deque<Event> events_;
    std::vector<PluggedUnit> plugged_;
    FailurePlan failures_;
    std::vector<BroadcastInterface> interfaces_;
    std::map<std::pair<std::string, std::string>, NeighbourEntry> neighbours_;
    std::map<std::pair<std::string, std::string>, std::string> answersAlone_;
    bool framesRead_ = true;
    std::map<std::pair<std::string, std::string>, std::string> whoHasAnswers_;
    std::vector<std::string> resolves_;
    std::map<std::string, unsigned> routes_;
    std::vector<std::string> lookups_;
    std::vector<Sent> sent_;
    int anonymous_ = 0;
    std::vector<std::chrono::milliseconds> waits_;
    int startCalls_ = 0;
    int opens_ = 0;
    int closes_ = 0;
    bool open_ = false;
    bool broadcast_ = false;
};

// The session socket. The device's side is a queue of chunks, closes and resets: a receive
// takes at most `limit` bytes of the front chunk and leaves the rest of it for the next
// receive, as a stream delivers bytes in the pieces they arrived in. After a close every
// receive returns 0; after a reset every receive and send fails. A receive with nothing
// queued fails too (a real device would leave it waiting) and is counted as starved.
class ScriptedStreamSocket final : public StreamSocket {
public:
    // Device side.
    void QueueBytes(Bytes chunk) {
        if (!deviceEnded_) deviceBytes_.insert(deviceBytes_.end(), chunk.begin(), chunk.end());
        events_.push_back({Kind::Chunk, std::move(chunk)});
    }
    void QueueText(const std::string& text) { QueueBytes(ToBytes(text)); }
    // Each byte as a chunk of its own.
    void QueueBytesOneByOne(const Bytes& bytes) {
        for (std::uint8_t b : bytes) QueueBytes({b});
    }
    void QueueClose() {
        deviceEnded_ = true;
        events_.push_back({Kind::Close, {}});
    }
    void QueueReset() {
        deviceEnded_ = true;
        events_.push_back({Kind::Reset, {}});
    }
    // The device says nothing more: the receive that reaches this gives up on the silence
    // limit, as the real socket would once the limit has passed.
    void QueueSilence() {
        deviceEnded_ = true;
        events_.push_back({Kind::Silence, {}});
    }
    // The device holds the connection and says nothing more until `until` says so (a test's
    // abort): the receive that reaches this waits, at most the silence limit, then gives up as
    // on silence.
    void QueueHang(std::function<bool()> until) {
        deviceEnded_ = true;
        hangUntil_ = std::move(until);
        events_.push_back({Kind::Hang, {}});
    }
    // A device's whole session: it takes the login and accepts `blocks` blocks.
    void QueuePassingDevice(int blocks) {
        QueueText("OK");
        for (int block = 0; block < blocks; ++block) QueueBytes({kBlockAccepted, '\r'});
        QueueClose();
    }
    // A device that takes the login and answers the first block with `code`.
    void QueueRejectingDevice(std::uint8_t code) {
        QueueText("OK");
        QueueBytes({code});
        QueueClose();
    }
    // The next calls of `op` give up on the silence limit (Connect or Send).
    void SilenceNext(SocketOp op, int times = 1) { silences_.FailNext(op, times); }
    void FailNext(SocketOp op, int times = 1) { failures_.FailNext(op, times); }
    // Sends fail once this many bytes in all have been taken (a connection that breaks while
    // the tool streams); the part of a send that still fitted is recorded.
    void BreakAfterSentBytes(std::size_t total) { sendAllowance_ = total; }
    // Called after every successful send with the bytes of that send, so a test can let the
    // device react, or act nested as the tool goes on.
    void OnSend(std::function<void(const Bytes&)> callback) { onSend_ = std::move(callback); }

    // Every byte the device sent, in order, up to the first close, reset or silence.
    const Bytes& DeviceBytes() const { return deviceBytes_; }

    // What the tool did.
    const Bytes& SentBytes() const { return sent_; }
    std::string SentText() const { return ToText(sent_); }
    const std::vector<int>& SendSizes() const { return sendSizes_; }
    // The limit and the result of every receive, in order.
    struct ReceiveRecord {
        std::size_t limit = 0;
        int result = 0;
        Bytes bytes;
    };
    const std::vector<ReceiveRecord>& Receives() const { return receives_; }
    const std::string& ConnectedAddress() const { return address_; }
    // The interface the last socket was bound to before its connect; empty: none.
    const std::string& BoundInterface() const { return boundTo_; }
    std::uint16_t ConnectedPort() const { return port_; }
    std::chrono::milliseconds SilenceLimit() const { return silenceLimit_; }
    int Creates() const { return creates_; }
    int ConnectCalls() const { return connectCalls_; }
    int Closes() const { return closes_; }
    int StarvedReceives() const { return starved_; }
    bool Connected() const { return connected_; }

    bool Create() override {
        if (open_ || failures_.TakeFailure(SocketOp::Create)) return false;
        open_ = true;
        connected_ = false;
        reset_ = false;
        peerClosed_ = false;
        boundTo_.clear();
        ++creates_;
        return true;
    }
    bool BindToInterface(const BroadcastInterface& through) override {
        if (!open_ || connected_ || failures_.TakeFailure(SocketOp::BindToInterface)) return false;
        boundTo_ = through.name;
        return true;
    }
    void SetSilenceLimit(std::chrono::milliseconds limit) override { silenceLimit_ = limit; }
    bool LastFailureWasSilence() const override { return silenced_; }
    bool Connect(const std::string& address, std::uint16_t port) override {
        ++connectCalls_;
        address_ = address;
        port_ = port;
        silenced_ = false;
        if (open_ && silences_.TakeFailure(SocketOp::Connect)) {
            silenced_ = true;
            return false;
        }
        if (!open_ || failures_.TakeFailure(SocketOp::Connect)) return false;
        connected_ = true;
        return true;
    }
    int Send(const std::uint8_t* data, std::size_t size) override {
        silenced_ = false;
        if (connected_ && !reset_ && silences_.TakeFailure(SocketOp::Send)) {
            silenced_ = true;
            return -1;
        }
        if (!connected_ || reset_ || failures_.TakeFailure(SocketOp::Send)) return -1;
        if (size > sendAllowance_) {
            sent_.insert(sent_.end(), data, data + sendAllowance_);
            sendAllowance_ = 0;
            return -1;
        }
        sendAllowance_ -= size;
        sent_.insert(sent_.end(), data, data + size);
        sendSizes_.push_back(static_cast<int>(size));
        if (onSend_) onSend_(Bytes(data, data + size));
        return static_cast<int>(size);
    }
    int Receive(std::uint8_t* buffer, std::size_t limit) override {
        silenced_ = false;
        ReceiveRecord record{limit, TakeReceive(buffer, limit), {}};
        if (record.result > 0) record.bytes.assign(buffer, buffer + record.result);
        receives_.push_back(record);
        return record.result;
    }
    void Close() override {
        if (open_) ++closes_;
        open_ = false;
        connected_ = false;
    }
    bool IsOpen() const override { return open_; }

private:
    enum class Kind { Chunk, Close, Reset, Silence, Hang };
    struct Event {
        Kind kind;
        Bytes bytes;
    };

    int TakeReceive(std::uint8_t* buffer, std::size_t limit) {
        if (!connected_ || reset_ || failures_.TakeFailure(SocketOp::Receive)) return -1;
        if (peerClosed_) return 0;
        while (!events_.empty() && events_.front().kind == Kind::Chunk &&
               events_.front().bytes.empty()) {
            events_.pop_front();
        }
        if (events_.empty()) {
            ++starved_;
            return -1;
        }
        Event& front = events_.front();
        if (front.kind == Kind::Close) {
            events_.pop_front();
            peerClosed_ = true;
            return 0;
        }
        if (front.kind == Kind::Reset) {
            events_.pop_front();
            reset_ = true;
            return -1;
        }
        if (front.kind == Kind::Hang) {
            const auto giveUpAt = std::chrono::steady_clock::now() + silenceLimit_;
            while (!hangUntil_() &&
                   (silenceLimit_.count() == 0 || std::chrono::steady_clock::now() < giveUpAt)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            silenced_ = true;
            return -1;
        }
        if (front.kind == Kind::Silence) {
            silenced_ = true;
            return -1;
        }
        const std::size_t taken = std::min(limit, front.bytes.size());
        std::copy_n(front.bytes.begin(), taken, buffer);
        front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<long>(taken));
        if (front.bytes.empty()) events_.pop_front();
        return static_cast<int>(taken);
    }

    std::deque<Event> events_;
    FailurePlan failures_;
    FailurePlan silences_;
    Bytes deviceBytes_;
    bool deviceEnded_ = false;
    std::function<void(const Bytes&)> onSend_;
    std::function<bool()> hangUntil_;
    Bytes sent_;
    std::vector<int> sendSizes_;
    std::vector<ReceiveRecord> receives_;
    std::string address_;
    std::string boundTo_;
    std::uint16_t port_ = 0;
    std::size_t sendAllowance_ = static_cast<std::size_t>(-1);
    int creates_ = 0;
    int connectCalls_ = 0;
    int closes_ = 0;
    int starved_ = 0;
    bool open_ = false;
    bool connected_ = false;
    bool reset_ = false;
    bool peerClosed_ = false;
    bool silenced_ = false;
    std::chrono::milliseconds silenceLimit_{0};
};

// The main window as the device link sees it: every call is recorded in order.
class RecordingWindow final : public MainWindowOps {
public:
    struct Event {
        enum class Kind { Text, Range, Position, Pump } kind;
        WindowField field = WindowField::Status;
        std::string text;
        std::int32_t first = 0;
        std::int32_t second = 0;
    };

    // Runs inside every PumpPendingMessages, as a queued click would.
    void OnPump(std::function<void()> callback) { onPump_ = std::move(callback); }
    // Runs before every text is recorded, to look at the state the text was written in.
    void OnText(std::function<void(WindowField, const std::string&)> callback) {
        onText_ = std::move(callback);
    }

    void SetFieldText(WindowField field, const std::string& text) override {
        if (onText_) onText_(field, text);
        events_.push_back({Event::Kind::Text, field, text, 0, 0});
        fields_[field] = text;
    }
    void SetProgressRange(std::int32_t lower, std::int32_t upper) override {
        events_.push_back({Event::Kind::Range, {}, {}, lower, upper});
        lower_ = lower;
        upper_ = upper;
    }
    void SetProgressPos(std::int32_t position) override {
        events_.push_back({Event::Kind::Position, {}, {}, position, 0});
        position_ = position;
    }
    void PumpPendingMessages() override {
        events_.push_back({Event::Kind::Pump, {}, {}, 0, 0});
        ++pumps_;
        if (onPump_) onPump_();
    }
    void NoteBlockAddress(std::int32_t address) override { blockAddresses_.push_back(address); }
    // The blocks' addresses as noted, a number each: what a station draws.
    const std::vector<std::int32_t>& BlockAddresses() const { return blockAddresses_; }

    const std::vector<Event>& Events() const { return events_; }
    // The events as short lines ("status Succeed !!", "pos 16", "range 0 512", "pump").
    std::vector<std::string> Log() const {
        std::vector<std::string> lines;
        for (const Event& e : events_) {
            switch (e.kind) {
                case Event::Kind::Text:
                    lines.push_back(FieldName(e.field) + " " + e.text);
                    break;
                case Event::Kind::Range:
                    lines.push_back("range " + std::to_string(e.first) + " " +
                                    std::to_string(e.second));
                    break;
                case Event::Kind::Position:
                    lines.push_back("pos " + std::to_string(e.first));
                    break;
                case Event::Kind::Pump:
                    lines.push_back("pump");
                    break;
            }
        }
        return lines;
    }
    // Every text written to one field, in order.
    std::vector<std::string> Texts(WindowField field = WindowField::Status) const {
        std::vector<std::string> texts;
        for (const Event& e : events_) {
            if (e.kind == Event::Kind::Text && e.field == field) texts.push_back(e.text);
        }
        return texts;
    }
    std::vector<std::int32_t> Positions() const {
        std::vector<std::int32_t> positions;
        for (const Event& e : events_) {
            if (e.kind == Event::Kind::Position) positions.push_back(e.first);
        }
        return positions;
    }
    std::string Field(WindowField field = WindowField::Status) const {
        auto it = fields_.find(field);
        return it == fields_.end() ? std::string() : it->second;
    }
    std::int32_t Position() const { return position_; }
    std::int32_t RangeLower() const { return lower_; }
    std::int32_t RangeUpper() const { return upper_; }
    int Pumps() const { return pumps_; }
    void Clear() { events_.clear(); }

private:
    std::vector<std::int32_t> blockAddresses_;
    std::vector<Event> events_;
    static std::string FieldName(WindowField field) {
        switch (field) {
            case WindowField::Status:
                return "status";
            case WindowField::AddressLine:
                return "address";
            case WindowField::VersionLine:
                return "version";
        }
        return "?";
    }

    std::map<WindowField, std::string> fields_;
    std::function<void()> onPump_;
    std::function<void(WindowField, const std::string&)> onText_;
    std::int32_t lower_ = 0;
    std::int32_t upper_ = 0;
    std::int32_t position_ = 0;
    int pumps_ = 0;
};

}  // namespace zubrel::testing
