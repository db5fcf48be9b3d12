#include "base/log/qhav/ThreadedSink.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qhav::log {
namespace {

using namespace std::chrono_literals;

// Records what its worker writes; the first Write can be held back so that
// entries pile up behind it.
class RecordingSink : public ThreadedSink {
public:
    ~RecordingSink() override { StopWorker(nullptr); }

    void Write(const Entry& entry) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_gate.wait(lock, [&] { return m_open; });
        m_texts.push_back(entry.text);
        m_written.notify_all();
    }

    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_gate.notify_all();
    }
    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    bool WaitForCount(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_written.wait_for(lock, 10s, [&] { return m_texts.size() >= count; });
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_gate;
    std::condition_variable m_written;
    bool m_open = true;
    std::vector<std::string> m_texts;
};

Entry Text(const std::string& text) {
    Entry entry;
    entry.text = text;
    return entry;
}

// Two entries pushed while the worker is busy leave a stale signal in the
// queue, so a later pop returns empty-handed. The worker must carry on.
TEST(ThreadedSink, WorkerOutlivesAnEmptyHandedPop) {
    RecordingSink sink;
    sink.Start();
    sink.Close();
    sink.Receive(Text("a"));
    std::this_thread::sleep_for(20ms);  // the worker now holds "a" in Write
    sink.Receive(Text("b"));
    sink.Open();
    ASSERT_TRUE(sink.WaitForCount(2));
    std::this_thread::sleep_for(20ms);  // the worker's next pop meets the stale signal
    sink.Receive(Text("c"));
    sink.Receive(Text("d"));
    ASSERT_TRUE(sink.WaitForCount(4));
    sink.Stop();
    EXPECT_EQ(sink.Texts(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(ThreadedSink, StopDrainsEverythingQueuedBeforeIt) {
    RecordingSink sink;
    sink.Start();
    sink.Close();
    for (int i = 0; i < 100; ++i)
        sink.Receive(Text(std::to_string(i)));
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        sink.Open();
    });
    sink.Stop();
    opener.join();
    ASSERT_EQ(sink.Texts().size(), 100u);
    EXPECT_EQ(sink.Texts().back(), "99");
    EXPECT_FALSE(sink.IsRunning());
    sink.Receive(Text("dropped"));
    EXPECT_EQ(sink.Texts().size(), 100u);
}

TEST(ThreadedSink, FlushWritesQueuedEntriesAndKeepsRunning) {
    RecordingSink sink;
    sink.Start();
    for (int i = 0; i < 10; ++i)
        sink.Receive(Text(std::to_string(i)));
    sink.Flush();
    EXPECT_EQ(sink.Texts().size(), 10u);
    EXPECT_TRUE(sink.IsRunning());
    sink.Receive(Text("after"));
    ASSERT_TRUE(sink.WaitForCount(11));
    EXPECT_EQ(sink.Texts().back(), "after");
}

TEST(ThreadedSink, ManyProducersLoseNothing) {
    RecordingSink sink;
    sink.Start();
    std::vector<std::thread> producers;
    for (int t = 0; t < 8; ++t) {
        producers.emplace_back([&sink, t] {
            for (int i = 0; i < 500; ++i)
                sink.Receive(Text(std::to_string(t)));
        });
    }
    for (std::thread& producer : producers)
        producer.join();
    sink.Stop();
    EXPECT_EQ(sink.Texts().size(), 4000u);
}

TEST(ThreadedSink, EntriesBeforeStartAreDropped) {
    RecordingSink sink;
    sink.Receive(Text("early"));
    sink.Start();
    sink.Stop();
    EXPECT_TRUE(sink.Texts().empty());
}

}  // namespace
}  // namespace qhav::log
