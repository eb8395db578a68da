// Device calls that may block (opening a serial port or D2XX device, writing to it) run on the
// blocking pool: while one waits inside a device, the runtime's worker threads go on serving.
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "connection/connection.hpp"
#include "connection/d2xx_api.hpp"
#include "connection/serial_port.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace quillon_backend::connection;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// A point inside a device call where it stays until the test opens the gate.
class Gate {
 public:
  // Called by the device: waits while the gate is armed and closed.
  void pass() {
    // The lock is held for the whole call; the wait below releases it while parked, so arm, open
    // and wait_entered can still run from the test thread.
    std::unique_lock lock(m_);
    // When the gate is unarmed the call returns at once, so device calls made outside
    // expect_off_the_workers (such as the block_on creates) never stop here.
    if (!armed_) return;
    // Marking entry and notifying before the wait lets wait_entered learn that a device call is
    // now inside, and the wait then keeps that calling thread here until open() sets open_.
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Resetting entered_ and open_ keeps a previous round from satisfying the next wait_entered or
  // letting the next pass through unheld.
  void arm() {
    std::lock_guard lock(m_);
    armed_ = true;
    entered_ = open_ = false;
  }
  // Gives false if no device call reaches pass within 60 seconds, which the caller turns into a
  // failed assertion instead of a hung test.
  bool wait_entered() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [&] { return entered_; });
  }
  // Opening also disarms, so later pass calls go straight through; the fixture's destructor calls
  // it so a call still parked can return before the runtime shuts down.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    armed_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // All three flags are read and written only while m_ is locked.
  bool armed_ = false, entered_ = false, open_ = false;
};

// A port whose writes stop at the gate; every other operation succeeds at once, and reads deliver
// no bytes.
class GatedPort : public serial::Port {
 public:
  explicit GatedPort(Gate& gate) : gate_(gate) {}
  boost::system::error_code set_baud_rate(std::uint32_t) override { return {}; }
  boost::system::error_code set_flow_control(bool) override { return {}; }
  boost::system::result<std::size_t> clear_input() override { return std::size_t{0}; }
  boost::system::error_code clear_output() override { return {}; }
  // Once released it reports every byte as written, so a 3-byte send returns 3.
  boost::system::result<std::size_t> try_write(std::span<const std::uint8_t> bytes) override {
    gate_.pass();
    return bytes.size();
  }
  boost::system::result<std::size_t> try_read(std::span<std::uint8_t>) override { return 0; }
  std::string debug() const override { return "GatedPort"; }

 private:
  Gate& gate_;
};

// A serial backend whose open stops at the gate and then returns a GatedPort bound to the same
// gate, so the later write stops there too; the port list is empty.
class GatedSerial : public serial::Backend {
 public:
  explicit GatedSerial(Gate& gate) : gate_(gate) {}
  boost::system::result<std::unique_ptr<serial::Port>> open(const std::string&, std::uint32_t) override {
    gate_.pass();
    return std::unique_ptr<serial::Port>(new GatedPort(gate_));
  }
  boost::system::result<std::vector<std::string>> list_ports() override { return std::vector<std::string>{}; }

 private:
  Gate& gate_;
};

// A D2XX API where only FT_OpenEx and FT_Write stop at the gate; every other function reports
// FT_OK with zero counts.
class GatedD2xx : public d2xx::Api {
 public:
  explicit GatedD2xx(Gate& gate) : gate_(gate) {}
  // Hands back a fixed non-null handle; none of this fake's functions inspect the handle they are
  // given.
  d2xx::FT_STATUS FT_OpenEx(void*, std::uint32_t, d2xx::FT_HANDLE* handle) override {
    gate_.pass();
    *handle = reinterpret_cast<d2xx::FT_HANDLE>(0x1);
    return d2xx::FT_OK;
  }
  d2xx::FT_STATUS FT_SetDataCharacteristics(d2xx::FT_HANDLE, std::uint8_t, std::uint8_t, std::uint8_t) override {
    return d2xx::FT_OK;
  }
  d2xx::FT_STATUS FT_SetBaudRate(d2xx::FT_HANDLE, std::uint32_t) override { return d2xx::FT_OK; }
  d2xx::FT_STATUS FT_SetTimeouts(d2xx::FT_HANDLE, std::uint32_t, std::uint32_t) override { return d2xx::FT_OK; }
  d2xx::FT_STATUS FT_SetFlowControl(d2xx::FT_HANDLE, std::uint16_t, std::uint8_t, std::uint8_t) override {
    return d2xx::FT_OK;
  }
  d2xx::FT_STATUS FT_Purge(d2xx::FT_HANDLE, std::uint32_t) override { return d2xx::FT_OK; }
  d2xx::FT_STATUS FT_Write(d2xx::FT_HANDLE, void*, std::uint32_t length, std::uint32_t* written) override {
    // Reports the whole length as written after the gate releases it.
    gate_.pass();
    *written = length;
    return d2xx::FT_OK;
  }
  d2xx::FT_STATUS FT_Read(d2xx::FT_HANDLE, void*, std::uint32_t, std::uint32_t* read) override {
    *read = 0;
    return d2xx::FT_OK;
  }
  d2xx::FT_STATUS FT_GetDeviceInfo(d2xx::FT_HANDLE, std::uint32_t*, std::uint32_t*, char*, char*, void*) override {
    return d2xx::FT_OK;
  }
  d2xx::FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) override {
    *count = 0;
    return d2xx::FT_OK;
  }
  d2xx::FT_STATUS FT_GetDeviceInfoList(d2xx::FT_DEVICE_LIST_INFO_NODE*, std::uint32_t* count) override {
    *count = 0;
    return d2xx::FT_OK;
  }
  d2xx::FT_STATUS FT_Close(d2xx::FT_HANDLE) override { return d2xx::FT_OK; }

 private:
  Gate& gate_;
};

// The constructor installs the gated fakes as the process-wide serial backend and D2XX API before
// any test body runs, so every connection the tests create goes through the gate.
class BlockingDeviceCalls : public testing::Test {
 protected:
  BlockingDeviceCalls() {
    serial::set_backend(std::make_shared<GatedSerial>(gate_));
    d2xx::set_api(std::make_shared<GatedD2xx>(gate_));
  }
  ~BlockingDeviceCalls() override {
    // Order matters: the gate opens first so a call parked in a device can return, then the
    // runtime shuts down, and only then are the fakes removed.
    gate_.open();
    rt_.shutdown();
    serial::set_backend(nullptr);
    d2xx::set_api(nullptr);
  }

  // Runs `call` on the runtime while the device holds it inside the gate, and checks that the
  // runtime's only worker thread meanwhile runs another task.
  void expect_off_the_workers(const std::function<asio::awaitable<bool>()>& call) {
    // Arming before spawning makes the first device call inside `call` park at the gate.
    gate_.arm();
    // use_future yields a std::future the test thread can wait on while the coroutine runs on the
    // runtime.
    auto done = asio::co_spawn(rt_.executor(), call(), asio::use_future);
    // ASSERT returns from this helper when nothing reached the device, so the steps below never
    // run against an idle gate.
    ASSERT_TRUE(gate_.wait_entered());
    // This trivial task completes only if a worker thread is free while the device call is parked;
    // if the worker itself were waiting in the device, the future would stay unready.
    auto other = asio::co_spawn(rt_.executor(), []() -> asio::awaitable<int> { co_return 7; }(), asio::use_future);
    const bool served = other.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(served) << "the runtime's worker waited inside the device";
    // The device call is released only after the check, so `done` can now finish and carry the
    // coroutine's result.
    gate_.open();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // get() is called only on a ready future; on an unready one it would block until the gate
    // opened long after.
    if (served) {
      EXPECT_EQ(other.get(), 7);
    }
  }

  Gate gate_;
  // Members are destroyed in reverse order, so rt_ goes before gate_, and gate_ outlives anything
  // the runtime is still running.
  runtime::Runtime rt_{1};
};

// The create step must leave the worker free while it opens the port; then a link opened with the
// gate unarmed must do the same while it sends.
TEST_F(BlockingDeviceCalls, SerialOpenAndWrite) {
  expect_off_the_workers([]() -> asio::awaitable<bool> {
    auto link = co_await SerialConnection::create("/dev/ttyGATED", 9600);
    co_return link.has_value();
  });
  // The gate is unarmed here, so this open passes straight through.
  auto link = rt_.block_on(SerialConnection::create("/dev/ttyGATED", 9600));
  ASSERT_TRUE(link.has_value());
  // The copied Connection lives in the std::function, which stays alive until
  // expect_off_the_workers has waited for the coroutine, so the coroutine can use the capture
  // throughout.
  expect_off_the_workers([link = Connection(*link)]() -> asio::awaitable<bool> {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    auto sent = co_await link.send(bytes);
    co_return sent.has_value() && *sent == 3;
  });
}

// The same two checks for D2XX: the create parks in FT_OpenEx and the send in FT_Write.
TEST_F(BlockingDeviceCalls, D2xxOpenAndWrite) {
  expect_off_the_workers([]() -> asio::awaitable<bool> {
    auto link = co_await D2xxConnection::create("FTGATED", 3000000);
    co_return link.has_value();
  });
  auto link = rt_.block_on(D2xxConnection::create("FTGATED", 3000000));
  ASSERT_TRUE(link.has_value());
  expect_off_the_workers([link = Connection(*link)]() -> asio::awaitable<bool> {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    auto sent = co_await link.send(bytes);
    co_return sent.has_value() && *sent == 3;
  });
}

}  // namespace
