/*
 * Lets boost::program_options read a tcp::endpoint option: this validate overload, found by lookup
 * in the endpoint type's namespace, takes the option's single token, converts it and stores the
 * endpoint, or throws invalid_option_value.
 */
#include <vlm/endpoint_option.hpp>

#include <vlm/stringify.hpp>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/value_semantic.hpp>

namespace boost::asio::ip {

void validate(boost::any &value, const std::vector<std::string> &tokens, tcp::endpoint *, int)
{
    namespace po = boost::program_options;
    po::validators::check_first_occurrence(value);
    const std::string &text = po::validators::get_single_string(tokens);
    tcp::endpoint endpoint;
    if (vlm::tools::from_string(text, endpoint))
        throw po::validation_error(po::validation_error::invalid_option_value);
    value = endpoint;
}

} // namespace boost::asio::ip
