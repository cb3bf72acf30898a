// A bare FUSE file in memory, for the letters benchmark: serves MOUNTDIR/image, the bytes of
// IMAGE loaded into memory, with the transfer settings of the host's device files but no
// engine behind them. Reads are answered straight from memory. A driver on a loop device
// over this file shows what the FUSE path itself costs, apart from anything of ours.
//
// usage: bare_fuse_file IMAGE MOUNTDIR (stays in the foreground until unmounted)
#define FUSE_USE_VERSION 314
#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned kTransferBytes = 512u << 10;  // as the host's device files
constexpr fuse_ino_t kImageInode = 2;
constexpr const char* kImageName = "image";
std::vector<char> image;

struct stat ImageAttributes() {
  struct stat st {};
  st.st_ino = kImageInode;
  st.st_mode = S_IFREG | 0600;
  st.st_nlink = 1;
  st.st_size = static_cast<off_t>(image.size());
  return st;
}

void Init(void*, fuse_conn_info* connection) {
  connection->max_write = kTransferBytes;
  connection->max_read = kTransferBytes;
  connection->max_readahead = kTransferBytes;
  connection->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  connection->want |= FUSE_CAP_ASYNC_DIO;
}

void Lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  if (parent != FUSE_ROOT_ID || std::strcmp(name, kImageName) != 0) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = kImageInode;
  entry.attr = ImageAttributes();
  fuse_reply_entry(request, &entry);
}

void GetAttr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  struct stat st = ImageAttributes();
  if (inode == FUSE_ROOT_ID) {
    st = {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFDIR | 0700;
    st.st_nlink = 2;
  }
  fuse_reply_attr(request, &st, 0);
}

void Open(fuse_req_t request, fuse_ino_t, fuse_file_info* fi) {
  fi->direct_io = (fi->flags & O_DIRECT) ? 0 : 1;
  fuse_reply_open(request, fi);
}

void Read(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
  const size_t at = std::min(static_cast<size_t>(offset), image.size());
  fuse_reply_buf(request, image.data() + at, std::min(size, image.size() - at));
}

void Write(fuse_req_t request, fuse_ino_t, const char* bytes, size_t size, off_t offset, fuse_file_info*) {
  const size_t at = std::min(static_cast<size_t>(offset), image.size());
  size = std::min(size, image.size() - at);
  std::memcpy(image.data() + at, bytes, size);
  fuse_reply_write(request, size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_fuse_file IMAGE MOUNTDIR\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  image.resize(static_cast<size_t>(std::max<std::streamoff>(0, in.tellg())));
  in.seekg(0);
  if (!in || !in.read(image.data(), static_cast<std::streamsize>(image.size()))) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  fuse_lowlevel_ops ops{};
  ops.init = Init;
  ops.lookup = Lookup;
  ops.getattr = GetAttr;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  const std::string options = "max_read=" + std::to_string(kTransferBytes);
  char* args[] = {argv[0], const_cast<char*>("-o"), const_cast<char*>(options.c_str()), nullptr};
  fuse_args fuseArgs = FUSE_ARGS_INIT(3, args);
  fuse_session* session = fuse_session_new(&fuseArgs, &ops, sizeof ops, nullptr);
  if (!session || fuse_session_mount(session, argv[2]) != 0) {
    std::fprintf(stderr, "cannot mount at %s\n", argv[2]);
    return 1;
  }
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, 16);  // as the host's device files
  fuse_loop_cfg_set_idle_threads(config, 16);
  const int result = fuse_session_loop_mt(session, config);
  fuse_loop_cfg_destroy(config);
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  return result == 0 ? 0 : 1;
}
