// make_track: writes the synthetic mountain loop used as the bundled sample
// track and as the input of the GPX benchmark.
//   make_track OUT.gpx [--points N] [--seed S] [--name TEXT]
#include <cstdlib>
#include <iostream>
#include <string>

#include "track_generator.h"

int main(int argc, char** argv) {
    lt::bench::TrackSpec spec;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "make_track: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--points") spec.points = std::stoull(value());
        else if (a == "--seed") spec.seed = std::stoull(value());
        else if (a == "--name") spec.name = value();
        else if (!a.empty() && a[0] != '-' && out.empty()) out = a;
        else {
            std::cerr << "usage: make_track OUT.gpx [--points N] [--seed S] [--name TEXT]\n";
            return 2;
        }
    }
    if (out.empty() || spec.points < 2) {
        std::cerr << "usage: make_track OUT.gpx [--points N] [--seed S] [--name TEXT]\n";
        return 2;
    }
    try {
        const auto size = lt::bench::write_mountain_loop(out, spec);
        std::cout << out << ": " << spec.points << " points, " << size << " bytes\n";
    } catch (const std::exception& e) {
        std::cerr << "make_track: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
