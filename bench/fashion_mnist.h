// Fashion-MNIST images as float vectors, read from the gzip'ed IDX files of
// the Debian package dataset-fashion-mnist (zlib; link with -lz).
//
//   std::vector<float> v;
//   int rows, dim;
//   if (fashion_mnist_load(FASHION_MNIST_TRAIN, &v, &rows, &dim)) ...
//
// Each image becomes dim = 784 floats, the pixel values 0..255 unchanged,
// image after image.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#define FASHION_MNIST_DIR "/usr/share/datasets/fashion-mnist"
#define FASHION_MNIST_TRAIN FASHION_MNIST_DIR "/train-images-idx3-ubyte.gz"  // 60,000 images
#define FASHION_MNIST_TEST FASHION_MNIST_DIR "/t10k-images-idx3-ubyte.gz"    // 10,000 images

namespace fashion_mnist_detail {
inline bool read_all(gzFile f, void* buf, size_t n) {
    char* p = (char*)buf;
    while (n > 0) {
        unsigned chunk = n > (1u << 30) ? (1u << 30) : (unsigned)n;
        int got = gzread(f, p, chunk);
        if (got <= 0) return false;
        p += got;
        n -= (size_t)got;
    }
    return true;
}

inline uint32_t big_endian(const unsigned char* b) {
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}
}  // namespace fashion_mnist_detail

// Reads an image file (IDX magic 0x00000803: unsigned bytes, three
// dimensions). At most max_rows images when max_rows > 0. False when the file
// is missing or not such a file.
inline bool fashion_mnist_load(const char* path, std::vector<float>* out, int* rows, int* dim, int max_rows = 0) {
    using namespace fashion_mnist_detail;
    gzFile f = gzopen(path, "rb");
    if (f == nullptr) return false;
    unsigned char h[16];
    bool ok = read_all(f, h, sizeof h) && big_endian(h) == 0x00000803u;
    if (ok) {
        uint32_t n = big_endian(h + 4), r = big_endian(h + 8), c = big_endian(h + 12);
        if (max_rows > 0 && n > (uint32_t)max_rows) n = (uint32_t)max_rows;
        std::vector<unsigned char> pixels((size_t)n * r * c);
        ok = read_all(f, pixels.data(), pixels.size());
        if (ok) {
            out->assign(pixels.begin(), pixels.end());
            *rows = (int)n;
            *dim = (int)(r * c);
        }
    }
    gzclose(f);
    return ok;
}

// Exact k nearest rows of base for queries [from, to), by distance fn, on
// `threads` threads: (to - from) x k row numbers (0-based), nearest first.
// With a cache path, read from it when it holds them and written otherwise.
template <class Fn>
inline std::vector<uint32_t> fashion_mnist_truth(const std::vector<float>& base, int rows,
                                                 const std::vector<float>& queries, int from, int to, int dim,
                                                 int k, Fn fn, int threads, const char* cache = nullptr) {
    std::vector<uint32_t> truth((size_t)(to - from) * k);
    if (cache) {
        if (FILE* f = fopen(cache, "rb")) {
            size_t got = fread(truth.data(), sizeof(uint32_t), truth.size(), f);
            fclose(f);
            if (got == truth.size()) return truth;
        }
    }
    std::atomic<int> next{from};
    std::vector<std::thread> pool;
    for (int t = 0; t < (threads > 0 ? threads : 1); t++)
        pool.emplace_back([&] {
            std::vector<std::pair<float, uint32_t>> all((size_t)rows);
            for (int q; (q = next.fetch_add(1)) < to;) {
                const float* v = &queries[(size_t)q * dim];
                for (int i = 0; i < rows; i++) all[(size_t)i] = {fn(v, &base[(size_t)i * dim], (size_t)dim), (uint32_t)i};
                std::partial_sort(all.begin(), all.begin() + k, all.end());
                for (int j = 0; j < k; j++) truth[(size_t)(q - from) * k + j] = all[(size_t)j].second;
            }
        });
    for (auto& t : pool) t.join();
    if (cache) {
        if (FILE* f = fopen(cache, "wb")) {
            fwrite(truth.data(), sizeof(uint32_t), truth.size(), f);
            fclose(f);
        }
    }
    return truth;
}

// Share of the k true neighbours among the first n found ids.
inline double fashion_mnist_recall(const uint32_t* found, int n, const uint32_t* truth, int k) {
    int hit = 0;
    for (int i = 0; i < n && i < k; i++)
        if (std::find(truth, truth + k, found[i]) != truth + k) hit++;
    return (double)hit / k;
}
