/*
 * Drives the bus driver's control protocol end to end. The fixture loads the driver once through
 * BusDriverEntry, and each request is built as an internal device control IRP against the named
 * control device and then waited on. The tests check four things: a registration needs exactly 36
 * bytes and a notify routine; a refused registration leaves the stored one alone while a later
 * valid one replaces it; the disk requests reject wrong sizes; and the record's bytes are
 * little-endian at fixed offsets.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "bus/bus.h"

namespace {

// Two distinct routines, so a test can tell which registration the bus kept.
NTSTATUS Notify(std::uint32_t, void*) { return STATUS_SUCCESS; }
NTSTATUS OtherNotify(std::uint32_t, void*) { return STATUS_UNSUCCESSFUL; }

class BusControl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Prepared before the driver loads: a \Device directory for the control device, and a
    // \SystemRoot link whose target is a host folder.
    ObCreateDirectory(u"\\Device");
    UNICODE_STRING systemRoot = UnicodeStringOver(u"\\SystemRoot");
    UNICODE_STRING windows = UnicodeStringOver(u"\\??\\/tmp/windows");
    IoCreateSymbolicLink(&systemRoot, &windows);
    UNICODE_STRING path = UnicodeStringOver(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\DEZIVere");
    ASSERT_EQ(IoCreateDriver(u"DEZIVere", BusDriverEntry, &path, &driver_), STATUS_SUCCESS);
  }
  static void TearDownTestSuite() { IoUnloadDriver(driver_); }

  // Sends an internal control request to the control device as the engine does.
  static NTSTATUS Send(std::uint32_t code, const void* input, std::uint32_t length, std::uint64_t* information) {
    KObject* object = nullptr;
    // The reference this lookup yields is dropped by Dereference once the request has completed.
    EXPECT_EQ(ObLookupObject(BUS_CONTROL_DEVICE_NAME, &object), STATUS_SUCCESS);
    auto* device = static_cast<DEVICE_OBJECT*>(object);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, false);
    IO_STATUS_BLOCK ioStatus;
    // The true argument builds an internal device control request, so it reaches
    // DispatchInternalControl.
    IRP* irp = IoBuildDeviceIoControlRequest(code, device, input, length, nullptr, 0, true, &event, &ioStatus);
    const NTSTATUS status = IoCallDriverAndWait(device, irp, &event, &ioStatus);
    *information = ioStatus.Information;
    device->Dereference();
    return status;
  }

  static DRIVER_OBJECT* driver_;
};
DRIVER_OBJECT* BusControl::driver_ = nullptr;

}  // namespace

TEST_F(BusControl, RegistrationIsCheckedAndTheLatestOneKept) {
  // The buffer is one byte longer than the record, so the oversize case can send 37 bytes from the
  // same buffer.
  std::uint8_t record[BUS_ENGINE_REGISTRATION_SIZE + 1] = {};
  BUS_ENGINE_REGISTRATION registration;
  registration.NotifyRoutine = Notify;
  WriteEngineRegistration(record, registration);
  // It starts at 99, so the check below shows that the bus wrote 0 rather than leaving the value
  // in place.
  std::uint64_t information = 99;
  EXPECT_EQ(Send(IOCTL_BUS_REGISTER_ENGINE, record, BUS_ENGINE_REGISTRATION_SIZE, &information), STATUS_SUCCESS);
  EXPECT_EQ(information, 0u) << "no reply bytes";
  EXPECT_EQ(Bus().engine.NotifyRoutine, &Notify);

  // Both 35 and 37 bytes fail, because the length must match exactly.
  EXPECT_EQ(Send(IOCTL_BUS_REGISTER_ENGINE, record, BUS_ENGINE_REGISTRATION_SIZE - 1, &information),
            STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(Send(IOCTL_BUS_REGISTER_ENGINE, record, BUS_ENGINE_REGISTRATION_SIZE + 1, &information),
            STATUS_INVALID_BUFFER_SIZE);
  registration.NotifyRoutine = nullptr;
  WriteEngineRegistration(record, registration);
  EXPECT_EQ(Send(IOCTL_BUS_REGISTER_ENGINE, record, BUS_ENGINE_REGISTRATION_SIZE, &information),
            STATUS_INVALID_USER_BUFFER);
  EXPECT_EQ(Bus().engine.NotifyRoutine, &Notify) << "a refused registration changes nothing";

  registration.NotifyRoutine = OtherNotify;
  WriteEngineRegistration(record, registration);
  EXPECT_EQ(Send(IOCTL_BUS_REGISTER_ENGINE, record, BUS_ENGINE_REGISTRATION_SIZE, &information), STATUS_SUCCESS);
  EXPECT_EQ(Bus().engine.NotifyRoutine, &OtherNotify);
}

TEST_F(BusControl, OtherRequestsOnTheControlDevice) {
  std::uint64_t information = 0;
  std::uint8_t input[64] = {};
  EXPECT_EQ(Send(0x222014, input, 4, &information), STATUS_INVALID_DEVICE_REQUEST);
  // Each disk request is sent one byte off its expected size (54, 12 and 8) and fails on size,
  // before it could reach the not-implemented reply.
  EXPECT_EQ(Send(IOCTL_BUS_CREATE_DISK, input, 53, &information), STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(Send(IOCTL_BUS_REMOVE_DISK, input, 13, &information), STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(Send(IOCTL_BUS_QUERY_DISK, input, 9, &information), STATUS_INVALID_BUFFER_SIZE);
}

TEST(BusRecords, RegistrationRecordIsPackedLittleEndian) {
  std::uint8_t record[BUS_ENGINE_REGISTRATION_SIZE];
  BUS_ENGINE_REGISTRATION r;
  r.NotifyRoutine = reinterpret_cast<BUS_NOTIFY_ROUTINE>(0x1122334455667788ull);
  r.QueryRoutine = reinterpret_cast<BUS_QUERY_ROUTINE>(0x0102030405060708ull);
  WriteEngineRegistration(record, r);
  // Byte 4 holds the lowest byte of NotifyRoutine and byte 11 its highest; bytes 28 and 35 do the
  // same for QueryRoutine. This shows little-endian order at offsets 4 and 28.
  EXPECT_EQ(record[4], 0x88);
  EXPECT_EQ(record[11], 0x11);
  EXPECT_EQ(record[28], 0x08);
  EXPECT_EQ(record[35], 0x01);
  const BUS_ENGINE_REGISTRATION back = ReadEngineRegistration(record);
  EXPECT_EQ(back.NotifyRoutine, r.NotifyRoutine);
  // ReadRoutine was never set, so its eight bytes are zero and it reads back as null.
  EXPECT_EQ(back.ReadRoutine, nullptr);
  EXPECT_EQ(back.QueryRoutine, r.QueryRoutine);
}
