// lornit-read's frame trace around the link in virtual time: the attempts a
// request takes are the ones the trace numbers, a retry marked, no more.
// (The real program's trace over a pseudo-terminal is lornit_read_test's;
// there a loaded machine may add retries.)
#include "cli/tracing_line.h"

#include "device_link/Umod07.h"
#include "simulator/device_model.h"
#include "simulator/virtual_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace lornit::sim;

TEST(Trace, ASpoiltReplyCostsOneRetryAndTheTraceMarksExactlyThat) {
    DeviceModel dev;
    dev.update([](DeviceState& s) { s.idText = "abc"; });
    dev.setFaultAt(RequestKind::DeviceId, 1, faults::wrongChecksum());

    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    {
        auto tracing = std::make_unique<lornit::cli::TracingLine>(std::make_unique<VirtualDeviceLine>(dev), out);
        lornit::cli::TracingLine* tracer = tracing.get();
        Tmod07 link(std::move(tracing));
        link.Init();
        link.SetPortMap({{1, "virtual"}});
        link.OpenPort(1, 9600);
        ASSERT_EQ(link.ErrorCode, 0);
        std::string id;
        tracer->beginRequest("ReadDeviceId @1", link.RetryCount);
        link.ReadDeviceId(1, id);
        tracer->endRequest(link.ErrorCode);
        EXPECT_EQ(link.ErrorCode, 0);
        EXPECT_EQ(id, "abc");
        EXPECT_EQ(link.Attempts, 2u);
    }
    std::fclose(out);
    const std::string trace(text, size);
    std::free(text);

    EXPECT_NE(trace.find(" TX 55 01 FE 00 00 00 AB  (attempt 1/5)\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" TX 55 01 FE 00 00 00 AB  (attempt 2/5, retry)\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("attempt 3/5"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" == result 0\n"), std::string::npos) << trace;
    EXPECT_EQ(dev.requestCount(), 2);
}

}  // namespace
