// Reads a JSON document from standard input and prints the values at the
// JSON pointers given as arguments, one line each: strings as they are,
// everything else as JSON. Lets the command-line tests read the tools'
// JSON back through a parser. Exit status 1 for a document that does not
// parse or a pointer that names nothing.
#include <iostream>
#include <nlohmann/json.hpp>

int main(int argc, char **argv)
{
  nlohmann::json document = nlohmann::json::parse(std::cin, nullptr, false);
  if (document.is_discarded())
    {
      std::cerr << "json_value: not JSON\n";
      return 1;
    }
  for (int i = 1; i < argc; ++i)
    {
      nlohmann::json::json_pointer pointer(argv[i]);
      if (!document.contains(pointer))
        {
          std::cerr << "json_value: nothing at " << argv[i] << "\n";
          return 1;
        }
      nlohmann::json const &value = document.at(pointer);
      std::cout << (value.is_string() ? value.get<std::string>() : value.dump()) << "\n";
    }
  return 0;
}
