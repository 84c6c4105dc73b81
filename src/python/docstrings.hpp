// The docstrings of the module and of CppLogger's operations.
#pragma once

namespace zodaroridiz::docstrings {

// The docstrings are part of the interface and kept byte for byte,
// indentation and trailing blanks included.
constexpr const char* module_doc = R"doc(
        A C++ based logging module for Python

        This module provides a logging system implemented in C++ with Python bindings.
        It supports file and console logging, rank-based logging for
        distributed systems, and various log levels.

        Key Features:
        - File and console logging
        - Support for distributed systems with rank-based logging
        - Multiple log levels (DEBUG, INFO, WARNING, ERROR, CRITICAL)
        - Automatic environment detection for distributed systems
        - High-performance C++ implementation with Python interface

        Example usage:
            import _fernwick
            
            # Create a logger
            logger = _fernwick.CppLogger("MyLogger", "logfile.log", level=20)
            
            # Log messages
            logger.log("This is an info message", 20)
            logger.log("This is a warning", 30)
            
            # Close the logger
            logger.close()

        For more detailed information on each class and method, use Python's help() function.
    )doc";

// The text starts with the line feed right after the opening delimiter and ends with the blanks
// before the closing one, so both belong to the docstring, and re-indenting the literal changes
// what Python shows. Nothing in the language ties the argument names and defaults listed here to
// the signature the binding declares, so a change to one has to be made in the other by hand. The
// levels listed are the named rows of level_table apart from 0. A level between them, such as 25,
// has no row: level_name returns an empty view and the line reads "stamp | name |  | message".
constexpr const char* init_doc = R"doc(
                Initialize a new CppLogger instance.

                Args:
                    name (str): The name of the logger.
                    file_path (str, optional): Path to the log file. Defaults to "".
                    mode (str, optional): File opening mode. Defaults to "a" (append).
                    level (int, optional): Logging level. Defaults to -1 (no change).
                    use_rank (bool, optional): Whether to use rank-based logging. Defaults to False.
                    rank (int, optional): Process rank for distributed logging. Defaults to 0.
                    world_size (int, optional): Total number of processes. Defaults to 1.
                    auto_detect_env (str, optional): Environment for auto-detecting rank and world size. Defaults to "none".
                    log_rank (int, optional): Specific rank to log on. Defaults to -1 (log on all ranks).

                The logging levels are:
                    10: DEBUG
                    20: INFO
                    30: WARNING
                    40: ERROR
                    50: CRITICAL

                For distributed logging, set use_rank to True and provide rank and world_size,
                or set auto_detect_env to automatically detect these from the environment.
            )doc";

// The body is indented one column deeper than that of init_doc, 17 blanks against 16. The
// difference is part of the kept bytes, so the literals must not be aligned with each other.
constexpr const char* close_doc = R"doc(
                 Close the log file if it's open.

                 This method should be called when you're done logging to ensure all data is written
                 and system resources are properly released.
             )doc";

// The rank information a line can carry is the text of append_rank_prefix, placed before the
// stamp: rank 3 of 8 gives "[3/8] ". RecordHead compares the prefix flag for each record, so
// switching it between two records of the same second rebuilds the head instead of rewriting only
// the milliseconds.
constexpr const char* log_doc = R"doc(
                 Log a message with specified level and options.

                 Args:
                     msg (str): The message to log.
                     level (int): The log level for this message.
                     use_rank (bool, optional): Whether to include rank information for this message. Defaults to False.
                     new_file (str, optional): Optional new file to log this message to. Defaults to "".

                 This method checks if the given level is greater than or equal to the logger's level
                 before actually logging the message. If a new_file is specified, the message will be
                 logged to that file instead of the default log file.
             )doc";

// The literal has static storage, so the pointer stays valid however long it is kept while the
// module is loaded.
constexpr const char* flush_doc = R"doc(
                 Flush the logger, writing any buffered data.

                 This method ensures that all pending log messages are immediately written to the
                 output stream (file or console). It's useful when you need to ensure all logs
                 are written before a potential crash or when you're about to read the log file.
             )doc";

// Unlike init_doc, the list includes level 0, for which format_record_head appends nothing, so the
// line is the bare message after any rank prefix. The name, rank and world size are part of the
// text RecordHead keeps, yet its build() does not compare them: without forget() after a change,
// further records of the same second, level and prefix flag would still carry the old values.
constexpr const char* reconfigure_doc = R"doc(
                Reconfigure the logger with new settings.

                Args:
                    name (str, optional): New logger name. Defaults to "".
                    file_path (str, optional): New path to the log file. Defaults to "".
                    mode (str, optional): New file opening mode. Defaults to "a" (append).
                    level (int, optional): New logging level. Defaults to -1 (no change).
                    use_rank (bool, optional): Whether to use rank-based logging. Defaults to False.
                    rank (int, optional): New process rank for distributed logging. Defaults to 0.
                    world_size (int, optional): New total number of processes. Defaults to 1.
                    auto_detect_env (str, optional): New environment for auto-detecting rank and world size. Defaults to "none".
                    log_rank (int, optional): Specific rank to log on. Defaults to -1 (log on all ranks).

                This method updates the logger's configuration. If a parameter is not provided, the
                corresponding setting will not be changed.

                Note:
                    The logging level is an integer value, where:
                        - 0: NOTSET
                        - 10: DEBUG
                        - 20: INFO
                        - 30: WARNING
                        - 40: ERROR
                        - 50: CRITICAL
            )doc";

}  // namespace zodaroridiz::docstrings
