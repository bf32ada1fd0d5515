/*
 * Exercises connect_guest, listen_host and unlink_host on a temporary folder that plays the moon's
 * vsock directory, opened as an O_PATH descriptor, with a listening host.sock beside it. The tests
 * plant links and plain files at the names the code looks up. They check that the host socket
 * never hears a connect, that a real guest socket gets the handshake, and that a host listener
 * replaces a planted link and gets the given owner.
 */
#include "vm-host/vzl/process/vsock_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "common/socket_io.h"
#include "common/unix_address.h"
#include "common/vsock_line.h"
#include "tests/support/testing.h"

namespace verdanook::vzl::process {
namespace {

namespace t = verdanook::testing;
using common::UniqueFd;

// Binds and listens at `path`, reporting failures through the test's expectations and returning
// the descriptor either way.
UniqueFd listening(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = common::unix_address(path);
  EXPECT_EQ(::bind(fd.get(), address->get(), address->size()), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

// A zero timeout: 1 means a connection already waits in the listener's queue.
bool has_pending(int listener) {
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A moon's virtual-socket directory beside a host socket the moon must not
// reach through it.
class VsockHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t::make_dirs(dir_ / "vsock", 0700);
    directory_.reset(::open((dir_ / "vsock").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory_);
    host_ = listening(dir_ / "host.sock");
  }

  t::TempDir dir_;
  UniqueFd directory_, host_;
};

TEST_F(VsockHostTest, ANameThatIsNotTheGuestsOwnSocketIsNeverConnected) {
  struct Case {
    const char* what;
    uint32_t port;
    int error;
  } cases[] = {
      {"absolute link to a host socket", 5000, ELOOP},
      {"relative link out of the directory", 5001, ELOOP},
      {"regular file", 5002, ECONNREFUSED},
      {"nothing", 5003, ENOENT},
  };
  // Both links lead to host.sock and must fail with ELOOP; the plain file g5002 fails with
  // ECONNREFUSED and the missing g5003 with ENOENT.
  ASSERT_EQ(::symlink((dir_ / "host.sock").c_str(), (dir_ / "vsock/g5000.sock").c_str()), 0);
  ASSERT_EQ(::symlink("../host.sock", (dir_ / "vsock/g5001.sock").c_str()), 0);
  t::write_file(dir_ / "vsock/g5002.sock", "");
  for (const Case& c : cases) {
    auto fd = connect_guest(directory_.get(), c.port, 1024);
    ASSERT_FALSE(fd) << c.what;
    EXPECT_EQ(fd.error().code, c.error) << c.what;
  }
  // Neither link was followed if no connection is queued here.
  EXPECT_FALSE(has_pending(host_.get())) << "the host socket heard a connect";
}

TEST_F(VsockHostTest, TheGuestsOwnSocketIsConnectedThroughItsDescriptor) {
  UniqueFd guest = listening(dir_ / "vsock/g5000.sock");
  std::string hello;
  // Plays the guest: takes one connection, keeps its hello and answers OK 5000. connect_guest
  // blocks until then, so it runs on this thread, and the answer thread is joined before the
  // checks.
  std::thread answer([&] {
    UniqueFd conn(::accept4(guest.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (auto line = common::vsock_line::read_line(conn.get())) hello = *line;
    (void)common::send_all(conn.get(), common::vsock_line::ok_line(5000));
  });
  auto fd = connect_guest(directory_.get(), 5000, 1024);
  answer.join();
  ASSERT_TRUE(fd) << fd.error().code;
  EXPECT_EQ(hello, "CONNECT 1024\n");
}

// The host's listener is the moon root's to connect to; a link the moon
// left at its name is replaced, and what it named stays as it was.
TEST_F(VsockHostTest, AHostListenerReplacesWhatIsAtItsNameAndGoesToTheMoonsRoot) {
  // As root, the file is made as id 100000; otherwise only the test's own ids can be taken.
  const uid_t owner = t::is_root() ? 100000 : ::geteuid();
  const gid_t group = t::is_root() ? 100000 : ::getegid();
  // The directory is the moon root's, as in a moon.
  ASSERT_EQ(::chown((dir_ / "vsock").c_str(), owner, group), 0);
  t::write_file(dir_ / "target", "host file", 0600);
  // A link the moon could leave at the host socket's name, pointing at a host file.
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "vsock/h5001.sock").c_str()), 0);
  auto listener = listen_host(directory_.get(), 5001, owner, group);
  ASSERT_TRUE(listener) << listener.error().code;
  struct stat st;
  ASSERT_EQ(::lstat((dir_ / "vsock/h5001.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_gid, group);
  // The link's old target keeps its owner and content: the bind replaced the link instead of going
  // through it.
  ASSERT_EQ(::stat((dir_ / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(t::read_file(dir_ / "target"), "host file");
  unlink_host(directory_.get(), 5001);
  EXPECT_FALSE(t::exists(dir_ / "vsock/h5001.sock"));
}

}  // namespace
}  // namespace verdanook::vzl::process
