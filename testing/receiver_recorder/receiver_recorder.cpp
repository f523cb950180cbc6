// A stand-in for the receiver program in tests of the agent: it records its
// arguments, its standard input, its identifiers and the host's view of its
// session in its own folder, prints one line and waits until the test
// creates "fake_release" there.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
  std::string input;
  char buf[4096];
  ssize_t n;
  while (input.size() < (1 << 20) && (n = read(0, buf, sizeof(buf))) > 0) input.append(buf, static_cast<size_t>(n));
  std::ofstream(dir + "fake_stdin.bin", std::ios::binary) << input;
  {
    std::ofstream args(dir + "fake_args.txt");
    for (int i = 0; i < argc; ++i) args << argv[i] << "\n";
  }
  std::ofstream(dir + "fake_ids.txt") << getpid() << " " << getsid(0) << "\n";
  std::ofstream(dir + "fake_ready") << "";
  std::printf("listening\n");
  std::fflush(stdout);
  while (!std::filesystem::exists(dir + "fake_release")) usleep(10000);
  return 0;
}
