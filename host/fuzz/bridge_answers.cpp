// Writes the answer scripts made from each page message in the given files
// and folders, one JSON line each: {"input", "script", "json"}. The check
// check_answers.mjs runs every script in Node and compares what the page's
// callback receives with "json".

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "bridge_answers.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path given = argv[i];
        if (fs::is_directory(given)) {
            for (const auto& entry : fs::directory_iterator(given)) {
                if (entry.is_regular_file() && entry.path().filename() != ".gitkeep") inputs.push_back(entry.path());
            }
        } else {
            inputs.push_back(given);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        if (!in) {
            std::cerr << "bridge_answers: can't read " << input << "\n";
            return 1;
        }
        std::ostringstream text;
        text << in.rdbuf();
        for (const auto& answer : corvane_fuzz::answers_for(text.str())) {
            boost::json::object line;
            line["input"] = input.filename().string();
            line["script"] = answer.script;
            line["json"] = answer.json;
            std::cout << boost::json::serialize(line) << "\n";
        }
    }
    return 0;
}
