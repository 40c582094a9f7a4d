// A small stand-alone driver for LLVMFuzzerTestOneInput targets.
//
// clang 14 cannot compile this code base (libstdc++ 12's std::expected needs
// newer concepts support), so the fuzz targets are built with g++ and this
// driver instead of libFuzzer. It is not coverage-guided: it replays the
// given corpus files, then mutates them (bit flips, byte edits, splices,
// truncation, random tails) for a bounded number of runs or seconds. Run it
// under the asan preset so that memory errors abort. Coverage-guided fuzzing
// is AFL++'s job (tests/fuzz/afl.sh); with -runs=0 this driver replays what
// afl-fuzz found under the sanitizers, and names the input it died on.
//
//   parser_fuzzer corpus_dir_or_file... [-runs=N] [-max_total_time=S] [-seed=K] [-max_len=L]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Set by the sanitizer runtimes when linked in; called before they exit.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

using Input = std::vector<uint8_t>;

std::vector<std::string> names;  // where each corpus input came from
const char* current = "a mutated input";

void Load(const std::filesystem::path& p, std::vector<Input>& out) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) {
    // Hidden entries are afl-fuzz's bookkeeping (queue/.state), not inputs.
    auto it = std::filesystem::recursive_directory_iterator(p, ec);
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().starts_with('.')) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) Load(it->path(), out);
    }
    return;
  }
  std::ifstream f(p, std::ios::binary);
  if (!f) return;
  out.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  names.push_back(p.string());
}

// Names the input a run died on, so CI can print it next to the target.
void SayWhere() {
  const char* parts[] = {"fuzz: crashed on ", current, "\n"};
  for (const char* s : parts) {
    if (write(STDERR_FILENO, s, std::strlen(s)) < 0) return;
  }
}

void OnFatalSignal(int sig) {
  SayWhere();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Only where no sanitizer took the signal first: theirs print the report.
void CatchFatalSignals() {
  for (int sig : {SIGABRT, SIGILL, SIGSEGV, SIGBUS, SIGFPE}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(sig, OnFatalSignal);
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(SayWhere);
}

Input Mutate(const std::vector<Input>& corpus, std::mt19937_64& rng, size_t max_len) {
  Input in;
  if (!corpus.empty() && rng() % 8 != 0) in = corpus[rng() % corpus.size()];
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    switch (rng() % 7) {
      case 0:  // bit flip
        if (!in.empty()) in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // random byte
        if (!in.empty()) in[rng() % in.size()] = static_cast<uint8_t>(rng());
        break;
      case 2:  // interesting byte values
        if (!in.empty()) {
          static const uint8_t kVals[] = {0, 1, 0x7f, 0x80, 0xff, 0xfe, 0x40, 0x20};
          in[rng() % in.size()] = kVals[rng() % sizeof kVals];
        }
        break;
      case 3:  // insert random bytes
        if (in.size() < max_len) {
          size_t pos = in.empty() ? 0 : rng() % (in.size() + 1);
          size_t n = 1 + rng() % 16;
          for (size_t k = 0; k < n; ++k) in.insert(in.begin() + pos, static_cast<uint8_t>(rng()));
        }
        break;
      case 4:  // erase a range
        if (!in.empty()) {
          size_t pos = rng() % in.size();
          size_t n = 1 + rng() % std::min<size_t>(16, in.size() - pos);
          in.erase(in.begin() + pos, in.begin() + pos + n);
        }
        break;
      case 5:  // splice with another corpus entry
        if (!corpus.empty()) {
          const Input& o = corpus[rng() % corpus.size()];
          if (!o.empty()) {
            size_t from = rng() % o.size();
            size_t pos = in.empty() ? 0 : rng() % in.size();
            in.resize(pos);
            in.insert(in.end(), o.begin() + from, o.end());
          }
        }
        break;
      case 6:  // truncate
        if (!in.empty()) in.resize(rng() % in.size());
        break;
    }
  }
  if (in.size() > max_len) in.resize(max_len);
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 20000;
  double max_time = 10;
  uint64_t seed = std::random_device{}();
  size_t max_len = 4096;
  std::vector<Input> corpus;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, "-runs=", 6) == 0) {
      runs = std::atol(a + 6);
    } else if (std::strncmp(a, "-max_total_time=", 16) == 0) {
      max_time = std::atof(a + 16);
    } else if (std::strncmp(a, "-seed=", 6) == 0) {
      seed = std::strtoull(a + 6, nullptr, 10);
    } else if (std::strncmp(a, "-max_len=", 9) == 0) {
      max_len = std::strtoul(a + 9, nullptr, 10);
    } else if (a[0] != '-') {
      Load(a, corpus);
    }
  }
  std::fprintf(stderr, "fuzz: seed=%llu corpus=%zu\n", static_cast<unsigned long long>(seed),
               corpus.size());
  CatchFatalSignals();
  for (size_t i = 0; i < corpus.size(); ++i) {
    current = names[i].c_str();
    LLVMFuzzerTestOneInput(corpus[i].data(), corpus[i].size());
  }
  current = "a mutated input";

  std::mt19937_64 rng(seed);
  auto start = std::chrono::steady_clock::now();
  long done = 0;
  for (; done < runs; ++done) {
    if ((done & 63) == 0) {
      std::chrono::duration<double> el = std::chrono::steady_clock::now() - start;
      if (el.count() > max_time) break;
    }
    Input in = Mutate(corpus, rng, max_len);
    LLVMFuzzerTestOneInput(in.data(), in.size());
  }
  current = "the way out, after the last input";
  std::fprintf(stderr, "fuzz: %ld runs, no crash\n", done);
  return 0;
}
