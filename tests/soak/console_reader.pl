#!/usr/bin/perl
# The soak's console: reads the server's standard output and standard error from two FIFOs,
# and for the first PAUSE-SECONDS takes turns at leaving one of them unread for the second
# minute of every two (stdout first, then stderr). Each pipe holds only a page, so the
# server's own queue is what fills while a stream waits. Ends when both streams end (the server is gone);
# then writes how many lines and bytes came on each, and how many drop notices.
# Usage: console_reader.pl OUT-FIFO ERR-FIFO PAUSE-SECONDS SUMMARY-FILE
use strict;
use warnings;
use IO::Select;
use Time::HiRes qw(time);

my ($out_path, $err_path, $pause_seconds, $summary) = @ARGV;
die "usage: $0 OUT-FIFO ERR-FIFO PAUSE-SECONDS SUMMARY-FILE\n" unless defined $summary;
# The same order as the server's shell opens them, so neither open waits on the other.
open(my $out, '<:raw', $out_path) or die "$out_path: $!\n";
open(my $err, '<:raw', $err_path) or die "$err_path: $!\n";
my %name = ($out => 'stdout', $err => 'stderr');
my $F_SETPIPE_SZ = 1031;
fcntl($_, $F_SETPIPE_SZ, 4096) for $out, $err;
my %stat = map { $_ => { lines => 0, bytes => 0, drops => 0, tail => '' } } values %name;
my $start = time;
my $open = IO::Select->new($out, $err);

sub paused {
  my $minute = int((time - $start) / 60);
  return undef if time - $start >= $pause_seconds || $minute % 2 == 0;
  return ($minute % 4 == 1) ? $out : $err;
}

while ($open->count) {
  my $skip = paused();
  my $reading = IO::Select->new(grep { !defined $skip || $_ != $skip } $open->handles);
  my @ready = $reading->can_read(0.5);
  for my $h (@ready) {
    my $n = sysread($h, my $chunk, 65536);
    if (!$n) { $open->remove($h); next }
    my $s = $stat{ $name{$h} };
    $s->{bytes} += $n;
    my $text = $s->{tail} . $chunk;
    my @lines = split /\n/, $text, -1;
    $s->{tail} = pop @lines;
    $s->{lines} += @lines;
    $s->{drops} += grep { /lines dropped/ } @lines;
  }
}
open(my $f, '>', $summary) or die "$summary: $!\n";
for my $stream (qw(stdout stderr)) {
  my $s = $stat{$stream};
  print $f "$stream: $s->{lines} lines, $s->{bytes} bytes, $s->{drops} drop notices\n";
}
