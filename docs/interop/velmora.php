<?php
// Velmora ciphertexts in PHP, with the openssl and iconv extensions (Debian: php-cli).
//   php velmora.php encrypt KEYFILE [CODEPAGE] < text        prints the ciphertext
//   php velmora.php decrypt KEYFILE [CODEPAGE] < ciphertext  prints the text
// or velmora_encrypt($text, $setting, $codepage) and velmora_decrypt(...) from your code.
// As the velmora command: a key file that its group or others can access is refused (chmod
// 600), and a failure is one line on standard error with its status (2 usage or input, 3 key).
// Texts are UTF-8; $codepage is the Windows ANSI code page (default 1252); $setting is the
// CipherKey setting's bytes, of which the first 16 are the AES-128 key.

const VELMORA_LIMIT = 4096; // the component's working buffer, in bytes of the code page

function velmora_key(string $setting): string
{
    $setting = preg_replace('/\r?\n\z/', '', $setting, 1); // a final LF or CRLF is not part of it
    if (strlen($setting) < 16) {
        throw new RuntimeException('the key setting has fewer than 16 bytes');
    }
    return substr($setting, 0, 16);
}

// AES-128 on the whole 16-byte blocks, each on its own; the tail stays in the clear.
// OPENSSL_ZERO_PADDING means "no padding" here: the data is a whole number of blocks.
function velmora_ecb(string $data, string $key, bool $encrypt): string
{
    $whole = intdiv(strlen($data), 16) * 16;
    $blocks = '';
    if ($whole > 0) {
        $flags = OPENSSL_RAW_DATA | OPENSSL_ZERO_PADDING;
        $blocks = $encrypt
            ? openssl_encrypt(substr($data, 0, $whole), 'aes-128-ecb', $key, $flags)
            : openssl_decrypt(substr($data, 0, $whole), 'aes-128-ecb', $key, $flags);
        if ($blocks === false) {
            throw new RuntimeException(openssl_error_string());
        }
    }
    return $blocks . substr($data, $whole);
}

// Base64 read as the component reads it: a space is "+", other bytes outside the alphabet
// are skipped, the first "=" (or zero byte) ends the text, and the bits of an unfinished
// group are dropped; a "=" at the first or second place of a group gives no bytes at all.
function velmora_base64_decode(string $text): string
{
    $text = explode("\0", $text, 2)[0];
    $end = strpos($text, '=');
    $kept = preg_replace('~[^A-Za-z0-9+/]~', '', strtr($end === false ? $text : substr($text, 0, $end), ' ', '+'));
    if ($end !== false && strlen($kept) % 4 < 2) {
        return '';
    }
    if (strlen($kept) % 4 === 1) {
        $kept = substr($kept, 0, -1); // six bits make no byte
    }
    return base64_decode(str_pad($kept, intdiv(strlen($kept) + 3, 4) * 4, '='));
}

function velmora_encrypt(string $text, string $setting, int $codepage = 1252): string
{
    $data = @iconv('UTF-8', "CP$codepage", $text); // false for a character the code page lacks
    if ($data === false) {
        throw new RuntimeException("code page $codepage cannot hold this text");
    }
    if (strlen($data) > VELMORA_LIMIT) {
        throw new RuntimeException('the text is longer than ' . VELMORA_LIMIT . ' bytes');
    }
    return base64_encode(velmora_ecb($data, velmora_key($setting), true));
}

function velmora_decrypt(string $ciphertext, string $setting, int $codepage = 1252): string
{
    // As the component, the ciphertext is read in the code page; iconv has no best fit, so
    // a ciphertext with a character the code page lacks is read without its non-ASCII ones.
    $converted = @iconv('UTF-8', "CP$codepage", $ciphertext);
    if ($converted === false) {
        $converted = preg_replace('/[^\x00-\x7F]/', '', $ciphertext);
    }
    $data = velmora_base64_decode($converted);
    if (strlen($data) > VELMORA_LIMIT) {
        throw new RuntimeException('the ciphertext decodes to more than ' . VELMORA_LIMIT . ' bytes');
    }
    $text = velmora_ecb($data, velmora_key($setting), false);
    $zero = strpos($text, "\0"); // the text ends at the first zero byte
    if ($zero !== false) {
        $text = substr($text, 0, $zero);
    }
    $utf8 = @iconv("CP$codepage", 'UTF-8', $text);
    if ($utf8 === false) {
        throw new RuntimeException("the deciphered bytes are not a text of code page $codepage");
    }
    return $utf8;
}

// The setting in a key file that only its owner can access (on POSIX systems).
function velmora_read_key_file(string $path): string
{
    $setting = @file_get_contents($path);
    if ($setting === false) {
        throw new RuntimeException("cannot read the key file '$path'", 3);
    }
    $mode = fileperms($path) & 0777;
    if (DIRECTORY_SEPARATOR === '/' && ($mode & 0077) !== 0) {
        throw new RuntimeException(sprintf("the key file '%s' can be read or changed by others (mode %03o); chmod 600 it",
                                           $path, $mode), 3);
    }
    return $setting;
}

if (PHP_SAPI === 'cli' && realpath($argv[0]) === __FILE__) {
    try {
        if (!in_array($argc, [3, 4], true) || !in_array($argv[1], ['encrypt', 'decrypt'], true)) {
            throw new RuntimeException('usage: php velmora.php encrypt|decrypt KEYFILE [CODEPAGE] < input', 2);
        }
        [$mode, $keyfile] = [$argv[1], $argv[2]];
        if ($argc === 4 && !ctype_digit($argv[3])) {
            throw new RuntimeException("CODEPAGE is a number, such as 1252 or 949, not '{$argv[3]}'", 2);
        }
        $codepage = (int)($argv[3] ?? 1252);
        $setting = velmora_read_key_file($keyfile);
        try {
            velmora_key($setting);
        } catch (RuntimeException $e) {
            throw new RuntimeException($e->getMessage(), 3);
        }
        $input = stream_get_contents(STDIN);
        echo $mode === 'encrypt'
            ? velmora_encrypt($input, $setting, $codepage) . "\n"
            : velmora_decrypt($input, $setting, $codepage);
    } catch (RuntimeException $e) {
        fwrite(STDERR, 'velmora.php: ' . $e->getMessage() . "\n");
        exit($e->getCode() ?: 2);
    }
}
