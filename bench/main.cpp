// vlmbench: runs a test suite against the database or a comparison store on
// one or several threads, and reports each test's time statistics and
// bandwidth on the console and in a semicolon-separated report file.
#include "comparison/driver.hpp"
#include "comparison/test_suite.hpp"
#include "config/config.hpp"

#include <vlm/os_tools.hpp>
#include <vlm/standard_streams.hpp>

#include <clocale>
#include <csignal>
#include <exception>
#include <iostream>
#include <system_error>

int main(int argc, char **argv)
{
    vlm::sys::reserve_standard_descriptors();
    // A report past the file-size limit then fails its write with EFBIG,
    // which the run names, instead of ending the run without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        vlm::configure_assert();
        vlm::configure_system_handlers();
        std::setlocale(LC_ALL, "en_US.UTF-8");

        const bench::config settings = bench::parse_command_line(argc, argv);
        std::cout << "loading test file: " << settings.test_file << "..." << std::endl;
        const auto tests = bench::load_test_suites(settings.test_file);
        // Nothing connects yet: each tester connects its own client.
        std::cout << "connecting to " << settings.daemon.address().to_string() << ":" << settings.daemon.port()
                  << std::endl;
        bench::run_suite(settings, tests);
        if (const std::error_code error = vlm::sys::flush_standard_output())
            throw std::system_error(error, "cannot write to standard output");
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "Error in benchmark: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Error in benchmark: unknown exception" << std::endl;
    }
    return 1;
}
