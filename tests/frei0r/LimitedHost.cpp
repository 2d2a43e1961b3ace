// A frei0r host in a process of its own, for runs under a limit on tasks: loads the
// bridge named by its argument, makes two instances and renders a frame with each.
// For each it prints "instance N: null" or "instance N: " and a hash of the frame
// rendered; it exits 0 when every call returned, 2 when the bridge cannot be used.
#include <dlfcn.h>

extern "C" {
#include <frei0r.h>
}

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr unsigned W = 320, H = 240;  // rows enough for several bands of the host's iteration

template <typename F>
bool Find(void* handle, F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    return f != nullptr;
}

// FNV-1a over the frame's bytes.
uint64_t Hash(const std::vector<uint32_t>& frame) {
    uint64_t hash = 14695981039346656037ull;
    for (uint32_t pixel : frame)
        for (int shift = 0; shift < 32; shift += 8) hash = (hash ^ ((pixel >> shift) & 0xFF)) * 1099511628211ull;
    return hash;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    int (*init)() = nullptr;
    f0r_instance_t (*construct)(unsigned, unsigned) = nullptr;
    void (*destruct)(f0r_instance_t) = nullptr;
    void (*setParam)(f0r_instance_t, f0r_param_t, int) = nullptr;
    void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*) = nullptr;
    if (!Find(handle, init, "f0r_init") || !Find(handle, construct, "f0r_construct") ||
        !Find(handle, destruct, "f0r_destruct") || !Find(handle, setParam, "f0r_set_param_value") ||
        !Find(handle, update, "f0r_update") || init() != 1)
        return 2;

    std::vector<uint32_t> in(size_t(W) * H);
    uint32_t state = 7;
    for (uint32_t& pixel : in) pixel = state = state * 1664525u + 1013904223u;
    f0r_instance_t instances[2] = {construct(W, H), construct(W, H)};
    for (int i = 0; i < 2; ++i) {
        if (instances[i] == nullptr) {
            std::printf("instance %d: null\n", i);
            continue;
        }
        double contrast = 0.9;
        setParam(instances[i], &contrast, 4);
        std::vector<uint32_t> out(in.size(), 0);
        update(instances[i], 0, in.data(), out.data());
        std::printf("instance %d: %016llx%s\n", i, static_cast<unsigned long long>(Hash(out)),
                    out == in ? " (the input)" : "");
    }
    for (f0r_instance_t instance : instances) destruct(instance);
    return 0;
}
