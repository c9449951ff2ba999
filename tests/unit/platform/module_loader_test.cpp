// The service's main thread loads no module: loading takes the dynamic
// loader's lock, which another thread's load holds for tens of
// milliseconds. Asked there, a load is refused and said once; a module's
// table asked for there is loaded elsewhere and found later.
#include "platform/module_loader.h"

#include "platform/dispatch.h"
#include "platform/real_fft_calls.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace murla::platform {
namespace {

struct HeardLoad {
  std::string file;
  bool onMain = false;
};

// What the loader loads and reports while the test runs, with the main
// thread kept from loading as the service keeps it.
class LoaderWatch {
 public:
  LoaderWatch() {
    keepModuleLoadsOffTheMainThread(true);
    _test_watchModuleLoads([this](std::string_view file) {
      std::lock_guard lock(mutex_);
      loads_.push_back({std::string(file), isMainThread()});
    });
    setDispatchReporter([this](const DispatchReport& r) {
      std::lock_guard lock(mutex_);
      reports_.push_back(r);
    });
  }
  ~LoaderWatch() {
    keepModuleLoadsOffTheMainThread(false);
    _test_watchModuleLoads(nullptr);
    setDispatchReporter({});
  }
  std::vector<HeardLoad> loads() {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  std::vector<DispatchReport> reportsOf(const std::string& module) {
    std::lock_guard lock(mutex_);
    std::vector<DispatchReport> out;
    for (const auto& r : reports_)
      if (r.queue == module) out.push_back(r);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<HeardLoad> loads_;
  std::vector<DispatchReport> reports_;
};

TEST(ModuleLoader, TheMainThreadLoadsNoModule) {
  ASSERT_TRUE(isMainThread());
  LoaderWatch watch;

  // Refused, whether or not the module is there, and said once.
  const std::string absent = "libmurla-test-absent.so";
  for (int i = 0; i < 2; ++i) {
    const LoadedModule refused = loadModule(absent, "nothing");
    EXPECT_EQ(refused.calls, nullptr);
    EXPECT_NE(refused.why.find("main queue"), std::string::npos) << refused.why;
  }
  const LoadedModule fft = loadModule(kRealFftModule, kRealFftEntry);
  EXPECT_EQ(fft.calls, nullptr);
  EXPECT_TRUE(watch.loads().empty()) << "a module was loaded on the main thread";
  const auto told = watch.reportsOf(absent);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, DispatchReport::Kind::unavailable);

  // The same load off the main thread goes through.
  const auto loaded = WorkerQueue::shared().submit([] { return loadModule(kRealFftModule, kRealFftEntry); }).get();
  ASSERT_NE(loaded.calls, nullptr) << loaded.why;
  ASSERT_EQ(watch.loads().size(), 1u);
  EXPECT_FALSE(watch.loads()[0].onMain);
}

// A program that only runs checks or plays one file may still load on its
// main thread.
TEST(ModuleLoader, AMainThreadNotKeptOffLoadsAtOnce) {
  LoaderWatch watch;
  keepModuleLoadsOffTheMainThread(false);
  detail::ModuleSlot slot;
  EXPECT_NE(detail::moduleCalls(slot, kRealFftModule, kRealFftEntry, RealFftCalls::kVersion, nullptr), nullptr);
  ASSERT_EQ(watch.loads().size(), 1u);
  EXPECT_TRUE(watch.loads()[0].onMain);
}

TEST(ModuleLoader, ATableAskedForOnTheMainThreadIsLoadedElsewhereAndFoundLater) {
  LoaderWatch watch;
  detail::ModuleSlot slot;
  const auto ask = [&](std::string* why) {
    return detail::moduleCalls(slot, kRealFftModule, kRealFftEntry, RealFftCalls::kVersion, why);
  };
  std::string why;
  EXPECT_EQ(ask(&why), nullptr) << "answered at once, without the module";
  EXPECT_NE(why.find("still loading"), std::string::npos) << why;
  const void* found = nullptr;
  ASSERT_TRUE(runMainLoopFor(30, [&] { return (found = ask(nullptr)) != nullptr; }));
  EXPECT_EQ(static_cast<const RealFftCalls*>(found)->version, RealFftCalls::kVersion);
  const auto loads = watch.loads();
  ASSERT_EQ(loads.size(), 1u) << "loaded once";
  EXPECT_EQ(loads[0].file, kRealFftModule);
  EXPECT_FALSE(loads[0].onMain);

  // A table from another build is refused, and the refusal kept.
  detail::ModuleSlot other;
  const void* stranger = WorkerQueue::shared()
                             .submit([&] {
                               return detail::moduleCalls(other, kRealFftModule, kRealFftEntry,
                                                          RealFftCalls::kVersion + 1, nullptr);
                             })
                             .get();
  EXPECT_EQ(stranger, nullptr);
  std::string otherWhy;
  EXPECT_EQ(detail::moduleCalls(other, kRealFftModule, kRealFftEntry, RealFftCalls::kVersion + 1, &otherWhy), nullptr);
  EXPECT_NE(otherWhy.find("not this build's"), std::string::npos) << otherWhy;
}

}  // namespace
}  // namespace murla::platform
